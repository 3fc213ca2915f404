// The audio output used by the alarm: one generated tone, and a sound file looped as music until
// the caller says stop. sound_sdl.cpp plays through SDL2 / SDL2_mixer; sound_none.cpp (builds
// without SDL) has no audio and fails every call, so callers take their fallback.
// Thread-safe: opening and closing the output is serialised inside; the music facility is one
// per process, so only one thread at a time may be inside play_music_loop.
#pragma once

#include <functional>
#include <string>

namespace corvane {

// A sine tone of `hz` for `ms` milliseconds through the default audio output; returns when it has
// been played. False when no audio output could be opened (nothing was played).
bool play_tone(int hz, int ms);

// Loads `path` as music, plays it with an endless loop count and calls `wait_stop` until it
// returns true (it is expected to wait about 0.1 s per call); then halts and closes the output and
// returns true. False, with the output closed again, when the library, the output or the file
// fails before playing starts.
bool play_music_loop(const std::string& path, const std::function<bool()>& wait_stop);

} // namespace corvane
