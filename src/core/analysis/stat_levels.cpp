#include "core/analysis/stat_levels.h"

namespace corvane {

Level loss_level(const ProbeStats& st, double threshold) {
    if (st.win_sent == 0)
        return Level::none;
    // The loss as computed, as the alert pass compares it.
    if (st.win_loss >= threshold)
        return Level::bad;
    if (st.win_loss > 0 && st.win_loss >= threshold / 2)
        return Level::warn;
    return Level::good;
}

Level p95_level(const ProbeStats& st) {
    if (!st.p95_rtt)
        return Level::none;
    if (*st.p95_rtt >= P95_CELL_BAD_MS)
        return Level::bad;
    if (*st.p95_rtt >= P95_CELL_WARN_MS)
        return Level::warn;
    return Level::good;
}

} // namespace corvane
