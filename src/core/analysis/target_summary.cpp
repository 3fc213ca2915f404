#include "core/analysis/target_summary.h"

#include "core/analysis/path_verdict.h"
#include "core/probing/class_probe.h"
#include "core/probing/number.h"
#include "core/probing/stats_text.h"
#include "core/probing/target_watch.h"

#include <algorithm>

namespace corvane {

const char* status_text(Level level) {
    switch (level) {
    case Level::good:
        return "OK";
    case Level::warn:
        return "Degraded";
    case Level::bad:
        return "Trouble";
    case Level::none:
        break;
    }
    return "No data";
}

TargetSummary target_summary(const TargetView& v) {
    TargetSummary s;
    s.key = v.key;
    s.loss_begins = "\u2014";
    if (v.voice_class)
        s.voice_class = marking_text(*v.voice_class);
    const ProbeStats* dest = nullptr;
    if (!v.hops.empty())
        for (const auto& m : v.monitors)
            if (m.hop.hop == v.hops.back().hop && m.hop.ip == v.hops.back().ip)
                dest = &m.stats;
    if (dest) {
        const StatsCells c = table_cells(*dest);
        s.loss = c.win_loss;
        // The overview is our own: its mean and jitter are the times as measured.
        s.avg = measured_ms_cell(dest->avg_exact_ms, dest->avg_rtt);
        s.p95 = c.p95_rtt;
        s.jitter = measured_ms_cell(dest->jitter_exact_ms, dest->jitter);
        s.status = loss_level(*dest, v.alert_threshold);
        if (s.status == Level::bad)
            s.note = "Loss at the destination " + c.win_loss + "% (thr " + format_fixed1(v.alert_threshold) +
                     "%).";
    }
    if (v.verdict) {
        if (v.verdict->mos)
            s.mos = format_mos(v.verdict->mos->mos);
        if (v.verdict->sip_mos)
            s.sip_mos = format_mos(v.verdict->sip_mos->mos);
        s.loss_begins = loss_begins_text(v.verdict->path);
        for (const auto& h : v.verdict->path.hops)
            if (h.rate_limited)
                s.rate_limited += (s.rate_limited.empty() ? "" : ", ") + std::to_string(h.hop.hop);
    }
    // The SIP probe that fares worst speaks for them.
    const SipView* worst = nullptr;
    Level worst_level = Level::none;
    for (const auto& p : v.sip_monitors) {
        const Level l = loss_level(p.stats, v.alert_threshold);
        if (!worst || l > worst_level) {
            worst = &p;
            worst_level = l;
        }
    }
    if (worst) {
        const StatsCells c = table_cells(worst->stats);
        s.sip = worst->proto + " " + std::to_string(worst->port) +
                (worst->stats.last_status.empty() ? "" : " " + worst->stats.last_status) +
                (c.win_loss.empty() ? "" : " " + c.win_loss + "%");
        if (worst_level == Level::bad && s.status != Level::bad)
            s.note =
                "SIP " + worst->proto + " " + std::to_string(worst->port) + " loses " + c.win_loss + "%.";
        s.status = std::max(s.status, worst_level);
    }
    if (!v.source_not_local.empty()) {
        s.status = Level::bad;
        s.note = source_not_local_text(v.source_not_local);
    }
    s.status_text = !v.running && s.status == Level::none ? "Stopped" : status_text(s.status);
    return s;
}

} // namespace corvane
