#include "core/probing/stats_text.h"

#include <cstdio>

namespace corvane {

StatsCells table_cells(const ProbeStats& st) {
    StatsCells c;
    c.win_loss = st.win_sent == 0 ? "" : format_fixed1(st.win_loss);
    c.avg_rtt = st.avg_rtt ? format_plain(*st.avg_rtt) : "";
    c.p95_rtt = st.p95_rtt ? format_plain(*st.p95_rtt) : "";
    c.jitter = st.jitter ? format_plain(*st.jitter) : "";
    c.sent_total = format_plain(st.sent_total);
    c.loss_total = format_fixed1(st.loss_total);
    return c;
}

std::string measured_ms_cell(const std::optional<double>& measured, const std::optional<Num>& whole) {
    if (!measured)
        return whole ? format_plain(*whole) : "";
    if (whole && round1(*measured) == as_double(*whole))
        return format_plain(*whole);
    if (*measured < 1.0) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2f", *measured);
        return text;
    }
    return format_fixed1(*measured);
}

} // namespace corvane
