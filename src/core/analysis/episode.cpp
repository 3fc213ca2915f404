#include "core/analysis/episode.h"

#include "core/analysis/voice_quality.h"
#include "core/probing/number.h"

#include <cmath>
#include <cstdio>

namespace corvane {

EpisodeStep step_episode(Episode& e, bool fired, bool breach, std::optional<double> value,
                         bool lower_is_worse, double now, const EpisodeParams& params) {
    const std::int64_t k = std::max<std::int64_t>(1, params.k);
    auto fold = [&](double v) {
        if (!e.worst || (lower_is_worse ? v < *e.worst : v > *e.worst))
            e.worst = v;
    };
    e.clean = breach ? 0 : e.clean + 1;
    if (!e.active()) {
        // Before an episode: the worst of the breaches still in the window.
        if (e.clean >= k)
            e.worst.reset();
        if (breach && value)
            fold(*value);
        if (fired) {
            e.start = now;
            e.last_notice = now;
            if (value)
                fold(*value);
        }
        return {};
    }
    if (value)
        fold(*value);
    if (fired) {
        e.last_notice = now;
        return {};
    }
    if (e.clean >= k) {
        EpisodeStep out{EpisodeEvent::resolved, e};
        e = Episode{};
        return out;
    }
    if (params.reminder_s > 0 && now - e.last_notice >= params.reminder_s) {
        e.last_notice = now;
        return {EpisodeEvent::reminder, e};
    }
    return {};
}

std::string duration_text(double seconds) {
    const auto total = static_cast<std::int64_t>(std::floor(std::max(0.0, seconds)));
    const std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
    char buf[64];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld h %02lld min %02lld s", static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(s));
    else if (m > 0)
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", static_cast<long long>(m),
                      static_cast<long long>(s));
    else
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    return buf;
}

std::string measure_text(const std::string& condition, double value) {
    if (condition == "loss")
        return "loss " + format_fixed1(value) + " %";
    if (condition == "mos")
        return "MOS " + format_mos(value);
    return condition + " " + format_plain(round1(value)) + " ms";
}

NotifyMessage resolved_notification(const NotifyMessage& subject, const std::string& what, const Episode& e,
                                    double now) {
    NotifyMessage n = subject;
    n.kind = NotifyKind::resolved;
    n.time = now;
    n.title = subject.source == "sip" ? "SIP Resolved" : "Corvane Resolved";
    n.line = "Resolved: " + what + " after " + duration_text(now - e.start) + " (worst " +
             measure_text(subject.condition, e.worst.value_or(0.0)) + ")";
    n.tables.clear();
    return n;
}

NotifyMessage reminder_notification(const NotifyMessage& alert_now, const Episode& e, double now) {
    NotifyMessage n = alert_now;
    n.kind = NotifyKind::reminder;
    n.time = now;
    n.title = alert_now.source == "sip" ? "SIP Reminder" : "Corvane Reminder";
    n.line = "Reminder: " + alert_now.line + " (for " + duration_text(now - e.start) + ")";
    return n;
}

} // namespace corvane
