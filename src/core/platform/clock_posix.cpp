// Local time on POSIX systems.
#include "core/platform/clock.h"

namespace corvane {

std::tm local_tm_of(std::time_t secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

} // namespace corvane
