// The voice stream's figures as text: the one-line summary and the per-direction table that
// corvane-cli stream prints. Pure; thread-safe.
#pragma once

#include "core/stream/stream_figures.h"
#include "core/stream/stream_sender.h"

#include <array>
#include <string>

namespace corvane {

inline constexpr std::array<const char*, 12> STREAM_TABLE_COLUMNS = {
    "Direction", "Loss %", "Lost", "Duplicates", "Reordered", "Jitter (ms)",
    "Delay (ms)", "MOS", "R", "BurstR", "Discarded", "DSCP"};

// "Voice stream to 192.0.2.1:862 (G.711, 50 packets/s): sent 500, answered 498, round trip 1.2 ms
// (max 3.4 ms), clocks not synchronised"
std::string stream_summary_line(const StreamOptions& o, const StreamFigures& f);
// The header and a row for "forward" and "reverse", tab-separated, each line ending in "\n".
// Delay is "-" unless synchronised, DSCP "-" when unknown, MOS and R "-" without packets.
std::string stream_table_text(const StreamFigures& f, int sent_dscp);

} // namespace corvane
