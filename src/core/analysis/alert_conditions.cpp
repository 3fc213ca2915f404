#include "core/analysis/alert_conditions.h"

#include "core/analysis/voice_quality.h"
#include "core/probing/number.h"

namespace corvane {

const std::vector<AlertCondition>& alert_conditions() {
    static const std::vector<AlertCondition> all = {
        {"p95", "ICMP P95 ALERT", "Corvane Latency Alert", "ICMP-P95-ALERT", "ICMP p95 alert", false},
        {"jitter", "ICMP JITTER ALERT", "Corvane Jitter Alert", "ICMP-JITTER-ALERT", "ICMP jitter alert",
         false},
        {"mos", "ICMP MOS ALERT", "Corvane Voice Quality Alert", "ICMP-MOS-ALERT", "ICMP MOS alert", true},
    };
    return all;
}

std::optional<double> condition_limit(const AlertCondition& c, const TargetView& tw) {
    const std::string name = c.name;
    if (name == "p95")
        return tw.alert_p95_ms;
    if (name == "jitter")
        return tw.alert_jitter_ms;
    if (name == "mos")
        return tw.alert_mos;
    return std::nullopt;
}

std::optional<double> condition_value(const AlertCondition& c, const ProbeStats& st) {
    const std::string name = c.name;
    if (name == "p95")
        return st.p95_rtt;
    if (name == "jitter" && st.jitter)
        return as_double(*st.jitter);
    if (name == "mos")
        if (const auto q = voice_quality(st))
            return q->mos;
    return std::nullopt;
}

bool condition_breached(const AlertCondition& c, double value, double limit) {
    return c.lower_is_worse ? value < limit : value > limit;
}

std::string condition_alert_line(const AlertCondition& c, const std::string& key, const HopView& m,
                                 std::optional<double> value, double limit) {
    const ProbeStats& st = m.stats;
    const std::string measure =
        c.lower_is_worse
            ? std::string("MOS ") + (value ? format_mos(*value) : format_plain(value)) + " (limit " +
                  format_mos(limit) + ")"
            : c.name + (" " + format_plain(value)) + " ms (limit " + format_plain(limit) + " ms)";
    return std::string("[") + c.tag + "] " + key + " \u2014 Hop #" + std::to_string(m.hop.hop) + " " +
           m.hop.ip + " " + m.hop.name + " \u2014 " + measure + "  Loss " + format_fixed1(st.win_loss) +
           "%  Avg " + format_plain(st.avg_rtt) + "  p95 " + format_plain(st.p95_rtt) + "  jitter " +
           format_plain(st.jitter);
}

CsvRow condition_alert_row(const AlertCondition& c, const std::string& ts, const std::string& key,
                           const HopView& m) {
    CsvRow r = icmp_alert_row(ts, key, m);
    r[5] = c.row_proto;
    r[16] = c.row_text;
    return r;
}

} // namespace corvane
