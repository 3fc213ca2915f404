// Alert episodes: from a key's first firing until its condition has stayed clear for K evaluations
// in a row. While one lasts a reminder is due every M minutes after the last message; its end is
// announced once. Plain state and pure steps; one owner (the alert pass).
#pragma once

#include "core/notify/notify_message.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

struct Episode {
    double start = 0.0;       // seconds since the epoch of the first firing; 0: no episode
    double last_notice = 0.0; // the last alert or reminder of the episode
    std::int64_t clean = 0;   // evaluations in a row without a breach
    // The worst value of the measure in the episode, counting the breaches that led up to it.
    std::optional<double> worst;
    bool active() const { return start != 0.0; }
};

struct EpisodeParams {
    std::int64_t k = 5;      // clean evaluations in a row that end an episode
    double reminder_s = 0.0; // seconds between reminders; 0: none
};

enum class EpisodeEvent { none, reminder, resolved };

struct EpisodeStep {
    EpisodeEvent event = EpisodeEvent::none;
    Episode episode; // the episode as it was when it ended or reminded (start, worst)
};

// One evaluation of a key: whether it fired now, whether it breached, and the value of its measure
// (none when the window has no such figure, which changes no worst). `lower_is_worse` for MOS.
EpisodeStep step_episode(Episode& e, bool fired, bool breach, std::optional<double> value,
                         bool lower_is_worse, double now, const EpisodeParams& params);

// "38 s", "12 min 04 s", "1 h 02 min 04 s" (whole seconds, rounded down).
std::string duration_text(double seconds);

// The measure of a condition as the resolution names it: "loss 47.5 %", "p95 312 ms",
// "jitter 45.2 ms", "MOS 2.9".
std::string measure_text(const std::string& condition, double value);

// The message that an alerted problem is over, made from the message of its alert as it would read
// now (`subject`, for its target, source and figures): title "… Resolved", the line
// "Resolved: {subject} after {duration} (worst {measure})", no tables.
NotifyMessage resolved_notification(const NotifyMessage& subject, const std::string& what, const Episode& e,
                                    double now);
// A reminder: the alert message as it reads now, titled "… Reminder", its line
// "Reminder: {alert line} (for {duration})".
NotifyMessage reminder_notification(const NotifyMessage& alert_now, const Episode& e, double now);

} // namespace corvane
