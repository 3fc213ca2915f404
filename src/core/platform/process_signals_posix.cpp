#include "core/platform/process_signals.h"

#include <csignal>
#include <initializer_list>

namespace corvane {

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void on_stop_signals(void (*handler)(int)) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, handler);
}

} // namespace corvane
