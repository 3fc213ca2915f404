#include "core/platform/terminal.h"

#include <unistd.h>

namespace corvane {

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

} // namespace corvane
