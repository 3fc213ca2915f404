// One warning tone on POSIX systems: the terminal bell on standard error.
#include "core/platform/beep.h"

#include <unistd.h>

namespace corvane {

void safe_beep_once() {
    const char bel = '\a';
    // Nothing to do when the bell cannot be written.
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, &bel, 1);
}

} // namespace corvane
