#include "core/analysis/alert_tracker.h"

#include "core/analysis/alert_conditions.h"
#include "core/analysis/path_verdict.h"
#include "core/history/sample_history.h"
#include "core/analysis/voice_quality.h"
#include "core/notify/webhook.h"
#include "core/probing/number.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <numeric>

namespace corvane {

namespace {

// Hands a message to the sink; what notify() throws goes back to the sink as its failure.
void hand_over(AlertSink& sink, const NotifyMessage& m) {
    std::string error;
    try {
        sink.notify(m);
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    sink.message_failed(error);
}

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

NotifyMessage icmp_alert_notification(const TargetView& tw, const HopView& m, const std::string& line,
                                      double time) {
    NotifyMessage n;
    n.kind = NotifyKind::alert;
    n.condition = "loss";
    n.source = "icmp";
    n.target = tw.key;
    n.hop = m.hop.hop;
    n.ip = m.hop.ip;
    n.stats = m.stats;
    if (const auto q = voice_quality(m.stats))
        n.mos = q->mos;
    n.time = time;
    n.title = "Corvane Alert";
    n.line = line;
    n.tables.emplace_back("", icmp_snapshot_table(tw));
    return n;
}

NotifyMessage sip_alert_notification(const TargetView& tw, const SipView& p, const std::string& line,
                                     double time) {
    NotifyMessage n;
    n.kind = NotifyKind::alert;
    n.condition = "loss";
    n.source = "sip";
    n.target = tw.key;
    n.ip = p.server_ip;
    n.port = p.port;
    n.proto = p.proto;
    n.stats = p.stats;
    if (const auto q = voice_quality(p.stats))
        n.mos = q->mos;
    n.time = time;
    n.title = "SIP Alert";
    n.line = line;
    n.tables.emplace_back("", sip_snapshot_table(tw));
    n.tables.emplace_back("ICMP snapshot:", icmp_snapshot_table(tw));
    return n;
}

std::string icmp_alert_message(const TargetView& tw, const std::string& line) {
    NotifyMessage n;
    n.title = "Corvane Alert";
    n.target = tw.key;
    n.line = line;
    n.tables.emplace_back("", icmp_snapshot_table(tw));
    return slack_text(n);
}

std::string sip_alert_message(const TargetView& tw, const std::string& line) {
    NotifyMessage n;
    n.title = "SIP Alert";
    n.target = tw.key;
    n.line = line;
    n.tables.emplace_back("", sip_snapshot_table(tw));
    n.tables.emplace_back("ICMP snapshot:", icmp_snapshot_table(tw));
    return slack_text(n);
}

std::string held_back_line(const std::string& key, const HopView& m, double path_loss) {
    return "Alert held back: " + key + " \u2014 Hop #" + std::to_string(m.hop.hop) + " " + m.hop.ip + " loses " +
           format_fixed1(m.stats.win_loss) + "% but the loss does not carry on to the destination (path loss " +
           format_fixed1(path_loss) + "%).";
}

namespace {

// Whether a breach at the alert hop `m` stands, alerts being confirmed downstream: at the
// destination it always does; before it, its path loss must reach the threshold or a SIP probe
// with enough samples must breach at the same time. `path_loss` receives the hop's path loss.
bool confirmed_downstream(const TargetView& tw, const HopView& m, std::int64_t need, double& path_loss) {
    path_loss = m.stats.win_loss;
    if (!tw.verdict || tw.hops.empty() || tw.hops.back().hop == m.hop.hop)
        return true;
    const HopVerdict* h = tw.verdict->path.find(m.hop.hop);
    if (!h || !h->path_loss)
        return true;
    path_loss = *h->path_loss;
    if (*h->path_loss >= tw.alert_threshold)
        return true;
    for (const auto& p : tw.sip_monitors)
        if (p.stats.win_sent >= need && p.stats.win_loss >= tw.alert_threshold)
            return true;
    return false;
}

} // namespace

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

template <class MakeMessage>
void AlertTracker::follow_episode(const AlertKey& key, bool fired, bool breach, std::optional<double> value,
                                  bool lower_is_worse, const AlertParams& params, MakeMessage now_message,
                                  const std::string& what, const std::string& series, AlertSink& sink) {
    const double now = epoch_seconds(clock_.now());
    const EpisodeStep step = step_episode(alert_tracker_[key].episode, fired, breach, value, lower_is_worse,
                                          now, EpisodeParams{params.hystK, params.reminder_s});
    if (step.event == EpisodeEvent::none)
        return;
    const NotifyMessage current = now_message(now);
    const NotifyMessage m = step.event == EpisodeEvent::resolved
                                ? resolved_notification(current, what, step.episode, now)
                                : reminder_notification(current, step.episode, now);
    sink.append_history(key.target, m.line);
    if (step.event == EpisodeEvent::reminder || params.notify_resolved)
        hand_over(sink, m);
    if (step.event == EpisodeEvent::resolved)
        sink.mark_resolved(key.target, series);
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
        const AlertKey key{"icmp", tw.key, m.hop.hop, {}};
        double path_loss = 0.0;
        const bool held = breach && params.confirm_downstream && !confirmed_downstream(tw, m, need, path_loss);
        AlertBundle& bundle = alert_tracker_[key];
        if (held && !bundle.held) {
            ++bundle.held_episodes;
            sink.append_history(tw.key, held_back_line(tw.key, m, path_loss));
        }
        bundle.held = held;
        const bool fired = record(key, breach && !held, params);
        if (fired)
            fire_icmp(tw, m, tick_ts, sink);
        follow_episode(
            key, fired, breach && !held, m.stats.win_loss, false, params,
            [&](double now) { return icmp_alert_notification(tw, m, icmp_alert_line(tw.key, m), now); },
            "[ICMP ALERT] " + tw.key + " \u2014 Hop #" + std::to_string(m.hop.hop) + " " + m.hop.ip,
            hop_series(m.hop.ip), sink);

        for (const AlertCondition& c : alert_conditions()) {
            const std::optional<double> limit = condition_limit(c, tw);
            if (!limit)
                continue;
            const std::optional<double> value = condition_value(c, m.stats);
            const bool hit = value && condition_breached(c, *value, *limit);
            const AlertKey ckey{std::string("icmp-") + c.name, tw.key, m.hop.hop, {}};
            const bool cfired = record(ckey, hit, params);
            auto message = [&](double now) {
                NotifyMessage n =
                    icmp_alert_notification(tw, m, condition_alert_line(c, tw.key, m, value, *limit), now);
                n.condition = c.name;
                n.title = c.title;
                return n;
            };
            if (cfired) {
                const NotifyMessage n = message(epoch_seconds(clock_.now()));
                sink.start_alarm(n.line);
                sink.append_history(tw.key, n.line);
                hand_over(sink, n);
                sink.queue_row(condition_alert_row(c, tick_ts, tw.key, m));
                sink.mark_alert(tw.key, hop_series(m.hop.ip));
            }
            follow_episode(ckey, cfired, hit, value, c.lower_is_worse, params, message,
                           std::string("[") + c.tag + "] " + tw.key + " \u2014 Hop #" + std::to_string(m.hop.hop) +
                               " " + m.hop.ip,
                           hop_series(m.hop.ip), sink);
        }
    }

    for (const auto& p : tw.sip_monitors) {
        if (p.stats.win_sent < need)
            continue;
        const bool breach = p.stats.win_loss >= tw.alert_threshold;
        const AlertKey key{"sip", tw.key, p.port, p.proto};
        const bool fired = record(key, breach, params);
        if (fired)
            fire_sip(tw, p, tick_ts, sink);
        follow_episode(
            key, fired, breach, p.stats.win_loss, false, params,
            [&](double now) { return sip_alert_notification(tw, p, sip_alert_line(tw.key, p), now); },
            "[SIP ALERT] " + tw.key + " \u2014 " + p.proto + " " + p.server_ip + ":" + std::to_string(p.port),
            sip_series(p.proto, p.server_ip, p.port), sink);
    }
}

void AlertTracker::fire_icmp(const TargetView& tw, const HopView& m, const std::string& tick_ts,
                             AlertSink& sink) {
    const std::string line = icmp_alert_line(tw.key, m);
    sink.start_alarm(line);
    sink.append_history(tw.key, line);
    hand_over(sink, icmp_alert_notification(tw, m, line, epoch_seconds(clock_.now())));
    sink.queue_row(icmp_alert_row(tick_ts, tw.key, m));
    sink.mark_alert(tw.key, hop_series(m.hop.ip));
}

void AlertTracker::fire_sip(const TargetView& tw, const SipView& p, const std::string& tick_ts,
                            AlertSink& sink) {
    const std::string line = sip_alert_line(tw.key, p);
    sink.start_alarm(line);
    sink.append_history(tw.key, line);
    hand_over(sink, sip_alert_notification(tw, p, line, epoch_seconds(clock_.now())));
    sink.queue_row(sip_alert_row(tick_ts, tw.key, p, tw.sip_server_ip));
    sink.mark_alert(tw.key, sip_series(p.proto, p.server_ip, p.port));
}

} // namespace corvane
