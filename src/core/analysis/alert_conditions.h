// Alert conditions beside loss at the alert hop: 95th-percentile reply time above a limit, jitter
// above a limit, and (where the voice-quality score is known) MOS below a limit. Each is off until
// the target sets its limit, and has its own alert line, CSV alert row and message. Pure; thread-safe.
#pragma once

#include "core/history/csv_log.h"
#include "core/probing/target_view.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct AlertCondition {
    const char* name;      // "p95", "jitter", "mos": the alert key's kind is "icmp-" + name
    const char* tag;       // "ICMP P95 ALERT"
    const char* title;     // the message's title
    const char* row_proto; // the CSV alert row's proto column
    const char* row_text;  // the CSV alert row's analysis column
    bool lower_is_worse;   // MOS: a breach is a value below the limit
};

// The conditions in the order they are evaluated.
const std::vector<AlertCondition>& alert_conditions();

// The target's limit for a condition; none when the condition is off.
std::optional<double> condition_limit(const AlertCondition& c, const TargetView& tw);

// The value a window gives for a condition; none when the window has no such figure (no reply
// times, or no score).
std::optional<double> condition_value(const AlertCondition& c, const ProbeStats& st);

bool condition_breached(const AlertCondition& c, double value, double limit);

// "[ICMP P95 ALERT] {target} — Hop #{hop} {ip} {name} — p95 312.0 ms (limit 200 ms)  Loss 0.0%
// Avg 150  p95 312.0  jitter 3" (the figures as the loss alert prints them); for MOS
// "— MOS 3.52 (limit 3.60)".
std::string condition_alert_line(const AlertCondition& c, const std::string& key, const HopView& m,
                                 std::optional<double> value, double limit);

CsvRow condition_alert_row(const AlertCondition& c, const std::string& ts, const std::string& key,
                           const HopView& m);

} // namespace corvane
