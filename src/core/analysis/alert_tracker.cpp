#include "core/analysis/alert_tracker.h"

#include "core/analysis/sample_history.h"
#include "core/analysis/webhook.h"
#include "core/probing/number.h"

#include <algorithm>
#include <chrono>
#include <numeric>

namespace corvane {

namespace {

std::string figures(const ProbeStats& st) {
    return "Loss " + format_fixed1(st.win_loss) + "%  Avg " + format_plain(st.avg_rtt) + "  p95 " +
           format_plain(st.p95_rtt) + "  jitter " + format_plain(st.jitter);
}

} // namespace

std::string icmp_alert_line(const std::string& key, const HopView& m) {
    return "[ICMP ALERT] " + key + " \u2014 Hop #" + std::to_string(m.hop.hop) + " " + m.hop.ip + " " +
           m.hop.name + " \u2014 " + figures(m.stats);
}

std::string sip_alert_line(const std::string& key, const SipView& p) {
    return "[SIP ALERT] " + key + " \u2014 " + p.proto + " " + p.server_ip + ":" + std::to_string(p.port) +
           " \u2014 " + figures(p.stats) + "  Last " + p.stats.last_status;
}

std::string icmp_alert_message(const TargetView& tw, const std::string& line) {
    return ":rotating_light: *Corvane Alert* \u2014 " + tw.key + "\n" + line + "\n" + format_icmp_snapshot(tw);
}

std::string sip_alert_message(const TargetView& tw, const std::string& line) {
    return ":rotating_light: *SIP Alert* \u2014 " + tw.key + "\n" + line + "\n" + format_sip_snapshot(tw) +
           "\n_ICMP snapshot:_\n" + format_icmp_snapshot(tw);
}

std::int64_t min_alert_samples(std::int64_t window) {
    return std::max<std::int64_t>(5, static_cast<std::int64_t>(window * 0.5));
}

bool AlertTracker::record(const AlertKey& key, bool breach, const AlertParams& params) {
    const auto k = static_cast<std::size_t>(std::max<std::int64_t>(1, params.hystK));
    AlertBundle& b = alert_tracker_[key];
    // A new key's history holds the K in force, and follows it: a later Start with another K
    // resizes it (keeping the newest entries), so that a larger K cannot leave a key unable to fire.
    b.capacity = k;
    b.dq.push_back(breach ? 1 : 0);
    while (b.dq.size() > b.capacity)
        b.dq.pop_front();

    const int breaches = std::accumulate(b.dq.begin(), b.dq.end(), 0);
    if (breaches < params.hystN || b.dq.size() < k)
        return false;
    const MonoTime now = mono_.now();
    if (b.last_mono && std::chrono::duration<double>(now - *b.last_mono).count() < params.cooldown)
        return false;
    b.last_mono = now;
    b.last = epoch_seconds(clock_.now());
    ++b.fired;
    return true;
}

void AlertTracker::evaluate(const TargetView& tw, const AlertParams& params, const std::string& tick_ts,
                            AlertSink& sink) {
    if (!tw.running)
        return;
    const std::int64_t need = min_alert_samples(tw.window);

    for (const auto& m : tw.monitors) {
        if (m.stats.win_sent < need)
            continue;
        if (!tw.alert_hop_num || *tw.alert_hop_num == 0 || *tw.alert_hop_num != m.hop.hop)
            continue;
        // The loss as computed, not as printed: 9.999999999999998 is below a threshold of 10.
        const bool breach = m.stats.win_loss >= tw.alert_threshold;
        if (!record(AlertKey{"icmp", tw.key, m.hop.hop, {}}, breach, params))
            continue;
        const std::string line = icmp_alert_line(tw.key, m);
        sink.start_alarm(line);
        sink.append_history(tw.key, line);
        try {
            sink.post_webhook(icmp_alert_message(tw, line));
        } catch (...) {
            // The alarm, the history line and the row stand without the message.
        }
        sink.queue_row(icmp_alert_row(tick_ts, tw.key, m));
        sink.mark_alert(tw.key, hop_series(m.hop.ip));
    }

    for (const auto& p : tw.sip_monitors) {
        if (p.stats.win_sent < need)
            continue;
        const bool breach = p.stats.win_loss >= tw.alert_threshold;
        if (!record(AlertKey{"sip", tw.key, p.port, p.proto}, breach, params))
            continue;
        const std::string line = sip_alert_line(tw.key, p);
        sink.start_alarm(line);
        sink.append_history(tw.key, line);
        try {
            sink.post_webhook(sip_alert_message(tw, line));
        } catch (...) {
        }
        sink.queue_row(sip_alert_row(tick_ts, tw.key, p, tw.sip_server_ip));
        sink.mark_alert(tw.key, sip_series(p.proto, p.server_ip, p.port));
    }
}

} // namespace corvane
