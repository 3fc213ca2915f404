// The voice stream's figures as text: the one-line summary and the per-direction table that
// corvane-cli stream prints. Pure; thread-safe.
#pragma once

#include "core/stream/stream_figures.h"
#include "core/stream/stream_sender.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::array<std::string_view, 12> STREAM_TABLE_COLUMNS = {
    "Direction", "Loss %", "Lost", "Duplicates", "Reordered", "Jitter (ms)",
    "Delay (ms)", "MOS", "R", "BurstR", "Discarded", "DSCP"};

// The "Voice stream" table beside the SIP table: a row per direction.
inline constexpr std::array<std::string_view, 6> STREAM_VIEW_COLUMNS = {"Direction", "Loss %", "Jitter (ms)",
                                                                        "Delay (ms)", "MOS", "DSCP"};
// Cells as the table shows them: "forward", "10.2", "1.35", "-" (delay unless synchronised),
// "3.81" ("-" without packets), "EF" ("CS0" for 0; "-" unknown).
std::vector<std::vector<std::string>> stream_view_rows(const StreamFigures& f);

// The marking each way when it is not what was sent (the reflector sends its answers with the
// DSCP the sender asked for): "Voice stream to 203.0.113.10:862: sent EF, arrived CS0", and for
// the answers "Voice stream from 203.0.113.10:862: sent EF, arrived CS0", joined by "; "; empty
// while both arrive as sent or are not known.
std::string stream_marking_text(const StreamOptions& o, const StreamFigures& f);
// After a changed marking, once it arrives as sent again: "Voice stream to 203.0.113.10:862:
// marking EF arrives again".
std::string stream_marking_restored_text(const StreamOptions& o);

// Status lines of a stream that cannot start.
inline constexpr const char* STREAM_UNRESOLVED = "Voice stream: cannot resolve ";
inline constexpr const char* STREAM_NO_SOCKET = "Voice stream: no socket for ";

// "Voice stream to 192.0.2.1:862 (G.711, 50 packets/s): sent 500, answered 498, round trip 1.2 ms
// (max 3.4 ms), clocks not synchronised"
std::string stream_summary_line(const StreamOptions& o, const StreamFigures& f);
// The header and a row for "forward" and "reverse", tab-separated, each line ending in "\n".
// Delay is "-" unless synchronised, DSCP "-" when unknown, MOS and R "-" without packets.
std::string stream_table_text(const StreamFigures& f, int sent_dscp);

} // namespace corvane
