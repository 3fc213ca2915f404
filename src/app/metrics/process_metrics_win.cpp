// The Windows figures as the common Prometheus client libraries report them there: the working
// set as resident memory, the private bytes as virtual memory, and the handle count as the open
// descriptors, against the system's limit of 2^24 handles per process.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "app/metrics/process_metrics.h"

#include <windows.h>
// windows.h first.
#include <psapi.h>

namespace corvane {
namespace {

// 100 ns ticks.
double ticks(const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

} // namespace

std::optional<ProcessFigures> process_figures() {
    const HANDLE self = GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    PROCESS_MEMORY_COUNTERS_EX memory{};
    DWORD handles = 0;
    if (!GetProcessTimes(self, &created, &exited, &kernel, &user) ||
        !GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory) ||
        !GetProcessHandleCount(self, &handles))
        return std::nullopt;
    constexpr double unix_epoch_ticks = 116444736000000000.0; // 1601-01-01 to 1970-01-01
    ProcessFigures f;
    f.cpu_seconds = (ticks(kernel) + ticks(user)) / 1e7;
    f.resident_bytes = static_cast<double>(memory.WorkingSetSize);
    f.virtual_bytes = static_cast<double>(memory.PrivateUsage);
    f.start_time = (ticks(created) - unix_epoch_ticks) / 1e7;
    f.open_fds = handles;
    f.max_fds = 16 * 1024 * 1024;
    return f;
}

} // namespace corvane
