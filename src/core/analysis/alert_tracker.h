// Alert evaluation: per alert key, the last K breach flags (window loss at or above the target's
// threshold) and the time of the last firing; an alert fires when N of the last K evaluations
// breached and the key's cooldown has passed. Not thread-safe: one owner (the session's thread).
#pragma once

#include "core/history/csv_log.h"
#include "core/analysis/episode.h"
#include "core/notify/notify_message.h"
#include "core/probing/target_view.h"
#include "core/platform/clock.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace corvane {

inline constexpr int DEFAULT_HYST_N = 3;
inline constexpr int DEFAULT_HYST_K = 5;
inline constexpr int DEFAULT_COOLDOWN = 120;

// ("icmp", target key, hop number, "") or ("sip", target key, port, protocol).
struct AlertKey {
    std::string kind;
    std::string target;
    int number = 0;
    std::string proto;

    friend auto operator<=>(const AlertKey&, const AlertKey&) = default;
    friend bool operator==(const AlertKey&, const AlertKey&) = default;
};

struct AlertBundle {
    std::deque<int> dq;       // 1 for a breach, 0 otherwise; oldest first
    std::size_t capacity = 0; // the K it holds
    double last = 0.0;        // seconds since the epoch of the last firing; 0 before the first
    // The monotonic time of the last firing, which the cooldown counts from: a wall clock set back
    // or forward neither mutes a key nor lets it fire early. None before the first.
    std::optional<MonoTime> last_mono;
    std::uint64_t fired = 0; // firings so far
    Episode episode;         // the alert episode in progress, if any
    bool held = false;               // a breach is being held back (alerts confirmed downstream)
    std::uint64_t held_episodes = 0; // breaches held back, one per episode
};

// The window-wide parameters, as the last Start set them.
struct AlertParams {
    std::int64_t hystN = DEFAULT_HYST_N;
    std::int64_t hystK = DEFAULT_HYST_K;
    double cooldown = DEFAULT_COOLDOWN;
    bool notify_resolved = true; // send a message when an episode ends (its history line is kept either way)
    double reminder_s = 0.0;     // seconds between reminders while an episode lasts; 0: none
    // An intermediate alert hop's breach counts only when its loss carries on to the destination
    // (its path loss reaches the threshold) or a SIP probe of the target breaches too.
    bool confirm_downstream = false;
};

// The history line of a breach held back for want of loss downstream.
std::string held_back_line(const std::string& key, const HopView& m, double path_loss);

// What a fired alert does, in this order: the alarm, the history line, the webhook post, the
// alert row. The session implements it.
class AlertSink {
public:
    virtual ~AlertSink() = default;
    virtual void start_alarm(const std::string& line) = 0;
    virtual void append_history(const std::string& key, const std::string& line) = 0;
    // Failures of the send are the sink's to report.
    virtual void post_webhook(const std::string& message) = 0;
    // The message as data, for senders that lay it out in other forms; by default its chat text
    // goes to post_webhook. What it throws comes back to message_failed(); the alarm, the history
    // line and the row stand without the message.
    virtual void notify(const NotifyMessage& m) { post_webhook(slack_text(m)); }
    // notify() threw `error` (its what()); the sink reports it.
    virtual void message_failed(const std::string& error) = 0;
    virtual void queue_row(CsvRow row) = 0;
    // Last: the moment of the alert, for the timeline of the series it was about (sample_history.h).
    virtual void mark_alert(const std::string& key, const std::string& series) {
        (void)key;
        (void)series;
    }
    // The moment an alert episode ended, for the same timeline.
    virtual void mark_resolved(const std::string& key, const std::string& series) {
        (void)key;
        (void)series;
    }
};

std::string icmp_alert_line(const std::string& key, const HopView& m);
std::string sip_alert_line(const std::string& key, const SipView& p);

// The messages of the two kinds of alert, snapshots included, and their chat texts.
NotifyMessage icmp_alert_notification(const TargetView& tw, const HopView& m, const std::string& line,
                                      double time);
NotifyMessage sip_alert_notification(const TargetView& tw, const SipView& p, const std::string& line,
                                     double time);
std::string icmp_alert_message(const TargetView& tw, const std::string& line);
std::string sip_alert_message(const TargetView& tw, const std::string& line);

// A window needs this many samples before it is evaluated: max(5, whole part of window * 0.5).
std::int64_t min_alert_samples(std::int64_t window);

class AlertTracker {
public:
    AlertTracker() : AlertTracker(system_wall_clock(), system_monotonic_clock()) {}
    // `wall` stamps the firings, `mono` times the cooldowns.
    AlertTracker(const WallClock& wall, const MonotonicClock& mono) : clock_(wall), mono_(mono) {}

    // The alert pass of one running target (nothing when it does not run): its alert hop's
    // monitor, then each SIP probe. Fired alerts go to `sink`; their rows carry `tick_ts`.
    void evaluate(const TargetView& tw, const AlertParams& params, const std::string& tick_ts, AlertSink& sink);

    const std::map<AlertKey, AlertBundle>& alert_tracker() const { return alert_tracker_; }

private:
    // Records one evaluation; true when the key fires now (its `last` is then set).
    bool record(const AlertKey& key, bool breach, const AlertParams& params);
    void fire_icmp(const TargetView& tw, const HopView& m, const std::string& tick_ts, AlertSink& sink);
    void fire_sip(const TargetView& tw, const SipView& p, const std::string& tick_ts, AlertSink& sink);
    // The episode's part of an evaluation: a reminder or the resolution, when one is due. `now_message`
    // makes the alert message as it would read now; `what` names the subject in the resolution.
    template <class MakeMessage>
    void follow_episode(const AlertKey& key, bool fired, bool breach, std::optional<double> value,
                        bool lower_is_worse, const AlertParams& params, MakeMessage now_message,
                        const std::string& what, const std::string& series, AlertSink& sink);

    const WallClock& clock_;
    const MonotonicClock& mono_;
    std::map<AlertKey, AlertBundle> alert_tracker_;
};

} // namespace corvane
