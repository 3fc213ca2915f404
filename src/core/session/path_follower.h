// Following the paths of a session's targets: re-traces them on the Retracer's schedule, applies
// each result to its watch (a changed route, once a second trace has confirmed it, moves the hop
// monitors and becomes a "Route changed: …" history entry, with an analysis row in the log), and
// hands a target that had no path and found one back to the front end, which starts it.
//
// Threads: the owning thread of the session; the traces run on the Retracer's workers.
#pragma once

#include "core/session/monitor_session.h"
#include "core/probing/path_diff.h"
#include "core/probing/retrace.h"

#include <functional>
#include <set>
#include <string>

namespace corvane {

class PathFollower {
public:
    PathFollower(MonitorSession& session, double interval_s) : retracer(interval_s), session_(session) {}

    Retracer retracer;

    // A target whose first trace found a path, or none (then retried on the back-off).
    void discovered(const std::string& key, bool found, double now);
    // Stops following a target (stopped or removed).
    void forget(const std::string& key) {
        retracer.forget(key);
        unconfirmed_.erase(key);
    }
    // Once a tick, after the session's tick: early re-traces of destinations that started losing,
    // new traces that are due, and the results of those that ended.
    void step(double now);

    // A target without a path found one: its hops() hold it now; the front end starts it.
    std::function<void(const std::string& key, TargetWatch& tw)> on_first_path;
    // A target's trace found nothing again; `retry_in` seconds until the next try.
    std::function<void(const std::string& key, double retry_in)> on_trace_failed;
    // A route change was applied and entered in the history.
    std::function<void(const std::string& key, const PathDiff& diff)> on_route_change;

private:
    MonitorSession& session_;
    std::set<std::string> unconfirmed_; // targets whose last trace showed a change still to confirm
};

} // namespace corvane
