// Path analysis: one line of diagnosis per target from its monitors' window statistics, and the
// voice and browsing verdicts. Pure functions of their arguments; thread-safe.
#pragma once

#include "core/probing/target_view.h"

#include <optional>
#include <string>

namespace corvane {

inline constexpr double JITTER_WARN_MS = 25;
inline constexpr double P95_WARN_MS = 150;
inline constexpr double AVG_WARN_MS = 120;
inline constexpr double LOSS_WARN_PC = 5.0;
inline constexpr double LOSS_BAD_PC = 10.0;

// Both verdicts while the window they would be read from holds no sample.
inline constexpr const char* NO_DATA_YET = "No data yet.";

// How voice calls would fare; absent values count as 0, every limit is strictly greater.
std::string voice_impact(std::optional<double> loss_pc, std::optional<double> jitter,
                         std::optional<double> p95);

// How web browsing would fare; an absent loss counts as 0.0, every limit is greater-or-equal.
std::string browsing_impact(std::optional<double> loss_pc, std::optional<double> p95,
                            std::optional<double> avg);

// The analysis text of a target: "No path discovered yet." without a path, otherwise the path
// messages and the two verdicts joined with "; "; the verdicts say NO_DATA_YET while the hop they
// are read from has no sample in its window.
std::string analyze_target(const TargetView& tw);

} // namespace corvane
