// One short warning tone (1200 Hz, 200 ms), the fallback of the alarm sound. One implementation per
// platform: beep_win.cpp (Beep), beep_posix.cpp (a generated tone through the audio output where
// there is one, else the terminal bell). Blocks about as long as the tone.
#pragma once

namespace corvane {

// The tone through the system's tone service or audio output; false when none could play it.
bool beep_tone_once();
// The terminal bell (BEL on standard output, no line end); a failure to write it is ignored.
void ring_bell_once();
// The tone, else the bell. Never fails.
void safe_beep_once();

} // namespace corvane
