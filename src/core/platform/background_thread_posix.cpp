#include "core/platform/background_thread.h"

#include <thread>
#include <utility>

namespace corvane {

// POSIX threads end detached without trouble (and a finished thread left unjoined would count as
// a leak to the thread sanitizer).
void start_background_thread(std::function<void()> body) {
    std::thread([body = std::move(body)]() mutable {
        std::function<void()> run = std::move(body);
        run();
    }).detach();
}

int reap_background_threads() {
    return 0;
}

} // namespace corvane
