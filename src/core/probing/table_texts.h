// The texts of the hop and SIP tables, defined once: their column names in order and the tooltips
// of their cells. The window's tables and corvane-cli's printed tables take them from here; the
// session and the stats cells (stats_text.h) fill the cells in the same column order. Constants
// only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::array<std::string_view, 11> HOP_TABLE_COLUMNS = {
    "hop", "ip", "name", "asn", "org", "winLoss%", "avgRTT", "p95RTT", "jitter", "sent", "totalLoss%"};
inline constexpr std::array<std::string_view, 10> SIP_TABLE_COLUMNS = {
    "server", "port", "proto", "winLoss%", "avgRTT", "p95RTT", "jitter", "sent", "totalLoss%", "lastStatus"};
// The voice class view of the hop table: the in-path probes' figures and the DSCP each hop quoted.
inline constexpr std::array<std::string_view, 10> VOICE_CLASS_TABLE_COLUMNS = {
    "hop", "ip", "dscp", "ecn", "winLoss%", "avgRTT", "p95RTT", "jitter", "sent", "totalLoss%"};
// The figures' columns, the last six of the hop table (winLoss% to totalLoss%).
inline constexpr std::size_t HOP_TABLE_FIGURES_FROM = 5;

// The column names from `first` on, separated by tabs: the header line of a printed table.
template <std::size_t N>
std::string tab_separated(const std::array<std::string_view, N>& columns, std::size_t first = 0) {
    std::string line;
    for (std::size_t i = first; i < N; ++i)
        line.append(i > first ? "\t" : "").append(columns[i]);
    return line;
}

// The winLoss% cell of a router whose loss traffic does not meet.
inline constexpr std::string_view SILENT_HOP_TIP =
    "This router does not answer echo requests while the hops after it do, so traffic passes it.";
inline constexpr std::string_view RATE_LIMITED_HOP_TIP =
    "This router answers fewer echo requests than the hops after it, so its loss is a limit on its own "
    "replies, not traffic lost.";
// Every cell of a hop's row: its own and its path loss ("Own loss 2.0%, path loss 0.0%."), then
// these sentences where they apply, one space apart.
inline constexpr std::string_view OWN_LOSS_TIP = "Own loss ";
inline constexpr std::string_view PATH_LOSS_TIP = "%, path loss ";
inline constexpr std::string_view P95_SPIKE_TIP = "Its p95 reply time is not seen at the later hops.";
inline constexpr std::string_view UNTRACED_HOP_TIP =
    "Not reached by the trace: the target's own address, probed directly.";
// The ip cell of a hop where several routers answered: "Also answering at hop #3: a, b".
inline constexpr std::string_view OTHERS_TIP = "Also answering at hop #";

} // namespace corvane
