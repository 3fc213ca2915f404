// The process's own figures in the names every Prometheus client library uses (process_*), read
// from /proc at each scrape.
#pragma once

#include <optional>

namespace corvane {

struct ProcessFigures {
    double cpu_seconds = 0; // user and system time
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double start_time = 0; // seconds since the Unix epoch
    double open_fds = 0;
    double max_fds = 0; // the soft limit
};

// Absent where /proc cannot be read.
std::optional<ProcessFigures> process_figures();

} // namespace corvane
