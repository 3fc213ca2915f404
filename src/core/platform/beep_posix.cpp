// One warning tone on POSIX systems: a generated 1200 Hz tone through the audio output, else the
// terminal bell on standard output.
#include "core/platform/beep.h"

#include "core/platform/sound.h"

#include <unistd.h>

namespace corvane {

bool beep_tone_once() { return play_tone(1200, 200); }

void ring_bell_once() {
    const char bel = '\a';
    // Nothing to do when the bell cannot be written.
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, &bel, 1);
}

void safe_beep_once() {
    if (!beep_tone_once())
        ring_bell_once();
}

} // namespace corvane
