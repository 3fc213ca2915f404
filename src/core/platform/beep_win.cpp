// One warning tone through the system's Beep; the BEL character on standard output when the
// tone cannot be played.
#include "core/platform/beep.h"

#include <windows.h>

#include <cstdio>

namespace corvane {

bool beep_tone_once() { return Beep(1200, 200) != 0; }

void ring_bell_once() {
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

void safe_beep_once() {
    if (!beep_tone_once())
        ring_bell_once();
}

} // namespace corvane
