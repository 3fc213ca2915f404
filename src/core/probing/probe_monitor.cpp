#include "core/probing/probe_monitor.h"

#include "core/platform/background_thread.h"

namespace corvane {

void ProbeMonitor::start() {
    if (start_rounds())
        return;
    start_background_thread([self = shared_from_this()] {
        self->loop();
        self->after_loop();
        self->ended();
    });
}

void ProbeMonitor::loop() {
    before_loop();
    while (begin_round()) {
        end_round(round());
        sleep(interval);
    }
}

bool ProbeMonitor::begin_round() {
    if (!running.load())
        return false;
    sent.fetch_add(1);
    return true;
}

void ProbeMonitor::end_round(ProbeSample sample) {
    if (sample.ok)
        recv.fetch_add(1);
    else if (sample.overload)
        overloaded.fetch_add(1);
    record(std::move(sample));
    recorded.fetch_add(1);
}

void ProbeMonitor::ended() {
    MutexLock g(done_mutex_);
    done_ = true;
    done_cv_.notify_all();
}

void ProbeMonitor::add_round_sink(std::shared_ptr<RoundSink> sink) {
    round_sinks_.push_back(std::move(sink));
}

void ProbeMonitor::record(ProbeSample sample) {
    const WallTime at = round_clock_->now();
    for (const auto& sink : round_sinks_)
        sink->add_round(at, sample);
    MutexLock g(lock);
    if (keeps_status_)
        last_status = sample.code;
    samples.push(sample);
}

bool ProbeMonitor::join(std::chrono::duration<double> timeout) {
    MutexLock g(done_mutex_);
    return done_cv_.wait_for(done_mutex_, timeout, [this] {
        done_mutex_.assert_held();
        return done_;
    });
}

bool ProbeMonitor::finished() const {
    MutexLock g(done_mutex_);
    return done_;
}

ProbeStats ProbeMonitor::stats() const {
    // Only the figures are taken under the lock; the arithmetic runs after it is released.
    WindowFigures figures;
    std::string status;
    {
        MutexLock g(lock);
        figures = samples.figures();
        status = last_status;
    }
    return compute_stats(figures, sent.load(), recv.load(), std::move(status), overloaded.load());
}

std::deque<ProbeSample> ProbeMonitor::samples_copy() const {
    MutexLock g(lock);
    return samples.copy();
}

} // namespace corvane
