// Builds without an audio library: every sound falls back.
#include "core/platform/sound.h"

namespace corvane {

bool play_tone(int, int) { return false; }

bool play_music_loop(const std::string&, const std::function<bool()>&) { return false; }

} // namespace corvane
