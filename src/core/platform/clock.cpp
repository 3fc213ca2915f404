#include "core/platform/clock.h"

namespace corvane {
namespace {

class SystemWallClock final : public WallClock {
public:
    WallTime now() const override { return std::chrono::system_clock::now(); }
};

class SystemMonotonicClock final : public MonotonicClock {
public:
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

const WallClock& system_wall_clock() {
    // Never destroyed: detached monitor threads may still use it while the program exits.
    static const SystemWallClock* const clock = new SystemWallClock;
    return *clock;
}

const MonotonicClock& system_monotonic_clock() {
    static const SystemMonotonicClock* const clock = new SystemMonotonicClock;
    return *clock;
}

std::int64_t epoch_ms(WallTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // duration_cast truncates toward zero; before 1970 the floor is wanted.
    const bool inexact = std::chrono::milliseconds(ms) != t.time_since_epoch();
    return (t.time_since_epoch().count() < 0 && inexact) ? ms - 1 : ms;
}

double epoch_seconds(WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::tm local_tm(WallTime t) {
    return local_tm_of(std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
}

std::string local_timestamp(WallTime t) {
    const std::tm tm = local_tm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace corvane
