// ProbeStats as the hop and SIP tables (and the CLI) show them. Pure, thread-safe.
#pragma once

#include "core/probing/window_stats.h"

#include <string>

namespace corvane {

struct StatsCells {
    std::string win_loss;   // fixed one-decimal; empty while the window is empty
    std::string avg_rtt;    // plain; empty when absent
    std::string p95_rtt;    // plain; empty when absent
    std::string jitter;     // plain; empty when absent
    std::string sent_total; // plain
    std::string loss_total; // fixed one-decimal
};

StatsCells table_cells(const ProbeStats& st);

// A time as measured, for our own figures beside the tables: the table's cell (`whole`) where the
// measured time rounds to it, else the measured time with one decimal (two below 1 ms, where one
// would say little: "0.43"); empty when there is none.
std::string measured_ms_cell(const std::optional<double>& measured, const std::optional<Num>& whole);

} // namespace corvane
