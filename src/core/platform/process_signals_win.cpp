#include "core/platform/process_signals.h"

#include <csignal>
#include <initializer_list>

namespace corvane {

void ignore_broken_pipes() {}

void on_stop_signals(void (*handler)(int)) {
    for (int sig : {SIGINT, SIGTERM})
        std::signal(sig, handler);
}

} // namespace corvane
