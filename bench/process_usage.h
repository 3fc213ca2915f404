// What this process has used so far, for the benchmarks' CPU and memory figures (Linux).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace corvane::bench {

// CPU seconds used so far by this process and by its children that have been waited for.
inline double cpu_seconds() {
    auto secs = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return secs(self) + secs(children);
}

// Resident set of this process in KiB, from /proc/self/status.
inline long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace corvane::bench
