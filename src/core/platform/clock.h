// Clocks. The wall clock (timestamps) and the monotonic clock (intervals that must not follow a
// wall clock set back or forward) are injectable, so tests drive them; local-time conversion is per
// platform (clock_posix.cpp, clock_win.cpp). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace corvane {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

// The system's wall clock.
const WallClock& system_wall_clock();

using MonoTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonoTime now() const = 0;
};

// The system's monotonic clock.
const MonotonicClock& system_monotonic_clock();

// Whether the system says its wall clock follows UTC through an outside source (NTP, PTP), and
// its estimate of the clock's error then. Windows gives no such word: never synchronised there.
struct ClockSync {
    bool synchronised = false;
    double error_seconds = 0.0;
};
ClockSync clock_sync();

// Whole milliseconds since 1970-01-01 UTC, the fraction dropped.
std::int64_t epoch_ms(WallTime t);
// Seconds since 1970-01-01 UTC with their fraction.
double epoch_seconds(WallTime t);

// The broken-down local time of t (seconds since 1970, per platform).
std::tm local_tm(WallTime t);
std::tm local_tm_of(std::time_t secs);
// Local time as "%Y-%m-%d %H:%M:%S", the form every timestamp the user sees takes.
std::string local_timestamp(WallTime t);

} // namespace corvane
