// One short warning tone (1200 Hz, 200 ms), the fallback of the alarm sound. One implementation per
// platform: beep_win.cpp (Beep), beep_posix.cpp (a generated tone through the audio output where
// there is one, else the terminal bell). Never fails; blocks about as long as the tone.
#pragma once

namespace corvane {

void safe_beep_once();

} // namespace corvane
