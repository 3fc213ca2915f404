// At-a-glance levels of a monitor's figures, for the background of the table cells: window loss
// against the target's alert threshold, the 95th percentile against fixed steps. Pure functions.
#pragma once

#include "core/probing/window_stats.h"

namespace corvane {

enum class Level { none, good, warn, bad };

inline constexpr double P95_CELL_WARN_MS = 100.0;
inline constexpr double P95_CELL_BAD_MS = 250.0;

// none with an empty window; bad at or above the threshold (where an alert counts a breach),
// warn from half of it, good below.
Level loss_level(const ProbeStats& st, double threshold);
// none without a time; good below 100 ms, warn below 250 ms, bad from 250 ms.
Level p95_level(const ProbeStats& st);

} // namespace corvane
