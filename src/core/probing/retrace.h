// When each target is traced again, and the traces themselves: a traced target every `interval`
// seconds (none when 0), at once when its destination starts losing (at most once a minute),
// kConfirmSeconds after a trace that showed a changed route (to confirm it), and
// a target without a path after 30, 60, 120 … seconds, never longer than the interval (or than
// kRetryCapSeconds when periodic re-traces are off). Each trace runs on a worker thread of its
// own; poll() hands the finished ones back.
//
// Threads: every member belongs to the owning thread; the workers share only their result slot.
// A worker holds no reference to the watch's host, so it may outlive the Retracer.
#pragma once

#include "core/probing/hop_info.h"
#include "core/probing/target_watch.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class Retracer {
public:
    static constexpr double kFirstRetrySeconds = 30;
    static constexpr double kRetryCapSeconds = 300;
    static constexpr double kEarlyRetraceGapSeconds = 60;
    static constexpr double kConfirmSeconds = 5;

    // `interval_s`: seconds between re-traces of a traced target; 0 or less: none.
    explicit Retracer(double interval_s = 0) : interval_s_(interval_s) {}

    double interval() const { return interval_s_; }
    // A new period; traced targets that wait for their next re-trace get it from `now`.
    void set_interval(double seconds, double now);

    // The target has a path (its first, or one just applied): its next re-trace is one interval on.
    void traced(const std::string& key, double now);
    // The target's trace showed a changed route, which counts only when the next trace shows one
    // too: that trace runs kConfirmSeconds on, whatever the interval.
    void confirm(const std::string& key, double now);
    // The target's trace found nothing: it is retried after the next step of its back-off.
    void untraced(const std::string& key, double now);
    // Whether the target's destination is over its threshold now; the first tick of a breach asks
    // for a re-trace at once, unless an early one began less than a minute ago.
    void destination_state(const std::string& key, bool breached, double now);
    void forget(const std::string& key);

    // When the target is traced next; none when it is not scheduled (or being traced).
    std::optional<double> due(const std::string& key) const;

    struct Result {
        std::string key;
        std::vector<HopInfo> hops; // empty: the trace found nothing
    };
    // Starts the traces that are due among `targets` and returns those that have ended, in the
    // order of `targets`. A target is traced once at a time; a finished one is unscheduled until
    // traced() or untraced() says what came of it.
    using Targets = std::vector<std::pair<std::string, std::shared_ptr<TargetWatch>>>;
    std::vector<Result> poll(const Targets& targets, double now);

private:
    struct Slot;
    struct State {
        std::optional<double> due;
        bool has_path = false;
        double backoff = 0;             // the last retry wait of a target without a path
        std::optional<double> early_at; // when the last early re-trace was asked for
        bool breached = false;
        std::shared_ptr<Slot> running; // the trace under way
    };
    double retry_cap() const;

    double interval_s_;
    std::map<std::string, State> states_;
};

// Whether the last hop's monitor of a running watch is at or over the watch's threshold.
bool destination_breached(const TargetWatch& tw);

} // namespace corvane
