#include "core/platform/broken_pipe.h"

#include <csignal>

namespace corvane {

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace corvane
