#include "core/analysis/class_alerts.h"

#include "core/probing/number.h"

#include <algorithm>

namespace corvane {
namespace {

constexpr const char* kSource = "voice";
constexpr const char* kDash = " \u2014 ";

NotifyMessage base(const std::string& key, const std::string& condition, double now) {
    NotifyMessage m;
    m.kind = NotifyKind::alert;
    m.condition = condition;
    m.source = kSource;
    m.target = key;
    m.time = now;
    m.title = "Corvane Alert";
    return m;
}

const ClassHop* loss_hop(const ClassView& view, const ClassAlertParams& p) {
    if (view.hops.empty())
        return nullptr;
    if (p.alert_hop && *p.alert_hop > 0) {
        for (const ClassHop& h : view.hops)
            if (h.hop == *p.alert_hop)
                return &h;
        return nullptr;
    }
    return &view.hops.back();
}

} // namespace

std::vector<NotifyMessage> evaluate_class_alerts(const std::string& key, const ClassView& view,
                                                 ClassAlertState& state, const ClassAlertParams& params,
                                                 double now) {
    std::vector<NotifyMessage> out;

    // The marking: an episode from the first round that shows it changed. Rounds in which no hop
    // quoted anything say nothing about it.
    const bool quoted =
        std::any_of(view.hops.begin(), view.hops.end(), [](const ClassHop& h) { return h.dscp.has_value(); });
    if (quoted) {
        const bool breach = view.changed_at_hop.has_value();
        const bool fire = breach && !state.marking.active();
        const std::string sent = dscp_name(view.dscp);
        if (fire) {
            NotifyMessage m = base(key, "marking", now);
            const ClassHop& at = view.hops[static_cast<std::size_t>(*view.changed_at_hop - 1)];
            m.hop = at.hop;
            m.ip = at.ip;
            m.line = std::string(at.dscp == 0 ? MARKING_CLEARED_TAG : MARKING_CHANGED_TAG) + " " + key +
                     kDash + marking_change_detail(view);
            state.marked_hop = at.hop;
            out.push_back(std::move(m));
        }
        const std::optional<double> value =
            view.changed_at_hop ? std::optional<double>(*view.changed_at_hop) : std::nullopt;
        const EpisodeStep step = step_episode(state.marking, fire, breach, value, false, now, params.episode);
        if (step.event == EpisodeEvent::resolved && params.notify_resolved) {
            NotifyMessage m = base(key, "marking", now);
            m.kind = NotifyKind::resolved;
            m.title = "Corvane Resolved";
            m.hop = state.marked_hop;
            const std::string kept = marking_text(view);
            m.line = "Resolved: " + (kept.empty() ? sent + " no longer changed" : kept) + " for " + key +
                     " after " + duration_text(now - step.episode.start);
            out.push_back(std::move(m));
        }
    }

    // Loss of the class at the alert hop.
    if (const ClassHop* h = loss_hop(view, params)) {
        const bool counts = h->stats.win_sent >= params.min_window;
        const bool breach = counts && h->stats.win_loss >= params.threshold;
        std::int64_t& run = state.loss_run[h->hop];
        run = breach ? run + 1 : 0;
        Episode& e = state.loss[h->hop];
        const bool fire = breach && run >= params.breaches_to_fire && !e.active();
        NotifyMessage subject = base(key, "loss", now);
        subject.hop = h->hop;
        subject.ip = h->ip;
        subject.stats = h->stats;
        if (fire) {
            NotifyMessage m = subject;
            m.line = std::string(VOICE_CLASS_LOSS_TAG) + " " + key + kDash + "Hop #" +
                     std::to_string(h->hop) + " " + h->ip + kDash + "Loss " +
                     format_fixed1(h->stats.win_loss) + "% of " + dscp_name(view.dscp) + "-marked probes";
            out.push_back(std::move(m));
        }
        const std::optional<double> value = counts ? std::optional<double>(h->stats.win_loss) : std::nullopt;
        const EpisodeStep step = step_episode(e, fire, breach, value, false, now, params.episode);
        if (step.event == EpisodeEvent::resolved && params.notify_resolved)
            out.push_back(resolved_notification(
                subject, "voice-class loss at hop #" + std::to_string(h->hop) + " of " + key, step.episode,
                now));
    }
    return out;
}

} // namespace corvane
