#include "core/session/path_follower.h"

namespace corvane {

void PathFollower::discovered(const std::string& key, bool found, double now) {
    if (found)
        retracer.traced(key, now);
    else
        retracer.untraced(key, now);
}

void PathFollower::step(double now) {
    for (const auto& [key, tw] : session_.targets())
        if (tw->running)
            retracer.destination_state(key, destination_breached(*tw), now);

    for (Retracer::Result& r : retracer.poll(session_.targets(), now)) {
        const auto tw = session_.find(r.key);
        if (!tw) {
            retracer.forget(r.key);
            continue;
        }
        const auto running_path = tw->hops();
        if (running_path->empty()) {
            if (r.hops.empty()) {
                retracer.untraced(r.key, now);
                if (on_trace_failed)
                    on_trace_failed(r.key, retracer.due(r.key).value_or(now) - now);
                continue;
            }
            tw->apply_path(diff_paths({}, r.hops, tw->alert_hop_num));
            retracer.traced(r.key, now);
            if (on_first_path)
                on_first_path(r.key, *tw);
            continue;
        }
        const PathDiff diff = diff_paths(*running_path, r.hops, tw->alert_hop_num);
        // A changed route counts when the next trace shows a change too: one trace that missed
        // or misplaced a hop moves no monitor and reports nothing.
        if (diff.changed && unconfirmed_.insert(r.key).second) {
            retracer.confirm(r.key, now);
            continue;
        }
        unconfirmed_.erase(r.key);
        tw->apply_path(diff);
        retracer.traced(r.key, now);
        if (!diff.changed)
            continue;
        session_._note_route_change(r.key, *running_path, diff);
        session_.prefetch_whois(tw);
        if (on_route_change)
            on_route_change(r.key, diff);
    }
}

} // namespace corvane
