// One notification as data: an alert, a reminder of a lasting alert, the message that an alerted
// problem is over, or the settings' test. Every outgoing form (the webhook formats, e-mail) is
// rendered from it (notify_format.h). Values only; safe to hand between threads once built.
#pragma once

#include "core/notify/webhook.h"
#include "core/probing/window_stats.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

enum class NotifyKind { alert, reminder, resolved, test, route };

// "alert", "reminder", "resolved", "test", "route".
const char* notify_kind_name(NotifyKind kind);

struct NotifyMessage {
    NotifyKind kind = NotifyKind::alert;
    std::string condition;           // "loss", "p95", "jitter" or "mos"; empty for the test
    std::string source;              // "icmp" or "sip"; empty for the test
    std::string target;              // the target key
    std::optional<int> hop;          // the hop number of a hop's message
    std::string ip;                  // the hop address, or the SIP server
    std::optional<int> port;         // SIP
    std::string proto;               // SIP: "UDP" or "TCP"
    std::optional<ProbeStats> stats; // the figures of the moment the message is about
    std::optional<double> mos;
    double time = 0.0; // seconds since the epoch
    std::string title; // "Corvane Alert", "SIP Alert", "Corvane Resolved", ...
    std::string line;  // the alert line, the resolution line, or the test's text
    // Snapshot tables in order, each with its caption (empty for none), for example the SIP table
    // and then, captioned "ICMP snapshot:", the hop table.
    std::vector<std::pair<std::string, SnapshotTable>> tables;
};

// The message in chat markup, as Slack's body carries it: for an alert
// ":rotating_light: *Corvane Alert* — {target}", the line, and the fenced tables (captions in
// underscores); for the test its text alone. &, < and > are written &amp;, &lt; and &gt;, so
// that outside text (organisations, SIP status lines) can neither mention a channel nor link.
std::string slack_text(const NotifyMessage& m);

// The same without markup, for plain readers: the title and target, the line, and the tables'
// fixed-width lines under their captions.
std::string plain_text(const NotifyMessage& m);

// The table with every line break and tab in its cells as a blank, for forms where a cell must
// stay on its row (Slack's fenced table keeps the cells as they are).
SnapshotTable one_line_cells(const SnapshotTable& table);

// "2026-12-16T17:26:21Z": the time in UTC, whole seconds.
std::string iso_utc(double epoch_seconds);

} // namespace corvane
