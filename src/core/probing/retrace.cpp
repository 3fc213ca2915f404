#include "core/probing/retrace.h"

#include "core/platform/background_thread.h"
#include "core/platform/mutex.h"

#include <algorithm>
#include <thread>

namespace corvane {

struct Retracer::Slot {
    Mutex mutex;
    bool done GUARDED_BY(mutex) = false;
    std::vector<HopInfo> hops GUARDED_BY(mutex);
};

double Retracer::retry_cap() const {
    return interval_s_ > 0 ? interval_s_ : kRetryCapSeconds;
}

void Retracer::set_interval(double seconds, double now) {
    interval_s_ = seconds;
    for (auto& [key, s] : states_) {
        if (!s.has_path || s.running)
            continue;
        s.due.reset();
        if (interval_s_ > 0)
            s.due = now + interval_s_;
    }
}

void Retracer::traced(const std::string& key, double now) {
    State& s = states_[key];
    s.has_path = true;
    s.backoff = 0;
    s.due.reset();
    if (interval_s_ > 0)
        s.due = now + interval_s_;
}

void Retracer::confirm(const std::string& key, double now) {
    State& s = states_[key];
    s.has_path = true;
    s.backoff = 0;
    s.due = now + kConfirmSeconds;
}

void Retracer::untraced(const std::string& key, double now) {
    State& s = states_[key];
    s.has_path = false;
    s.backoff = std::min(s.backoff > 0 ? s.backoff * 2 : kFirstRetrySeconds, retry_cap());
    s.due = now + s.backoff;
}

void Retracer::destination_state(const std::string& key, bool breached, double now) {
    const auto it = states_.find(key);
    if (it == states_.end() || interval_s_ <= 0)
        return;
    State& s = it->second;
    const bool rising = breached && !s.breached;
    s.breached = breached;
    if (!rising || !s.has_path || s.running)
        return;
    if (s.early_at && now - *s.early_at < kEarlyRetraceGapSeconds)
        return;
    s.early_at = now;
    s.due = now;
}

void Retracer::forget(const std::string& key) {
    states_.erase(key);
}

std::optional<double> Retracer::due(const std::string& key) const {
    const auto it = states_.find(key);
    return it == states_.end() ? std::nullopt : it->second.due;
}

std::vector<Retracer::Result> Retracer::poll(const Targets& targets, double now) {
    std::vector<Result> finished;
    for (const auto& [key, tw] : targets) {
        const auto it = states_.find(key);
        if (it == states_.end())
            continue;
        State& s = it->second;
        if (s.running) {
            MutexLock g(s.running->mutex);
            if (!s.running->done)
                continue;
            finished.push_back({key, std::move(s.running->hops)});
        }
        if (s.running) {
            s.running.reset();
            continue;
        }
        if (!s.due || now < *s.due)
            continue;
        s.due.reset();
        auto slot = std::make_shared<Slot>();
        start_background_thread([slot, job = tw->trace_job()] {
            std::vector<HopInfo> hops;
            try {
                hops = job();
            } catch (...) {
                hops.clear(); // a trace that could not run found nothing
            }
            MutexLock g(slot->mutex);
            slot->hops = std::move(hops);
            slot->done = true;
        });
        s.running = std::move(slot);
    }
    return finished;
}

bool destination_breached(const TargetWatch& tw) {
    if (!tw.running || tw.monitors.empty())
        return false;
    const HopMonitor* last = nullptr;
    for (const auto& m : tw.monitors)
        if (!last || m->hop.hop >= last->hop.hop)
            last = m.get();
    const ProbeStats st = last->stats();
    return st.win_sent > 0 && st.win_loss >= tw.alert_threshold;
}

} // namespace corvane
