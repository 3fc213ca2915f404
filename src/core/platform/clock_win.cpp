// Local time on Windows.
#include "core/platform/clock.h"

namespace corvane {

std::tm local_tm_of(std::time_t secs) {
    std::tm tm{};
    localtime_s(&tm, &secs);
    return tm;
}

ClockSync clock_sync() {
    return {};
}

} // namespace corvane
