// Local time on POSIX systems.
#include "core/platform/clock.h"

#include <sys/timex.h>

namespace corvane {

std::tm local_tm_of(std::time_t secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

ClockSync clock_sync() {
    timex tx{};
    const int state = ::ntp_adjtime(&tx);
    // TIME_ERROR, or the kernel's own unsynchronised flag: nothing steers the clock.
    if (state < 0 || state == TIME_ERROR || (tx.status & STA_UNSYNC) != 0)
        return {};
    return {true, static_cast<double>(tx.maxerror) * 1e-6};
}

} // namespace corvane
