// One warning tone through the system's Beep; the BEL character on standard output when the
// tone cannot be played.
#include "core/platform/beep.h"

#include <windows.h>

#include <cstdio>

namespace corvane {

void safe_beep_once() {
    if (Beep(1200, 200))
        return;
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

} // namespace corvane
