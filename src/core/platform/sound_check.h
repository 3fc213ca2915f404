// The settings dialog's sound test. One implementation per platform: sound_check_win.cpp plays a
// WAV file once without waiting (PlaySound), else the system's default sound (MessageBeep);
// sound_check_posix.cpp rings the terminal bell on standard output. Thread-safe.
#pragma once

#include <string>

namespace corvane {

// False when nothing could be sounded (the caller then beeps once).
bool play_sound_check(const std::string& path);

} // namespace corvane
