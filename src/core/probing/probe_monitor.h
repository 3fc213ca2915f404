// The part that hop monitors and SIP probes share: a background thread that runs rounds until
// `running` is cleared, a window of samples with its lock, the sent/received counters, and a way
// to wait for the thread's end with a time-out.
//
// Thread safety: `running`, `sent` and `recv` are atomic. The window (and the last status) is
// GUARDED_BY `lock`, held only to append a sample and to copy the window in stats(). The object
// must be owned by a std::shared_ptr: its thread holds a reference of its own, so it stays
// valid until the thread has ended even when every other owner has dropped it.
#pragma once

#include "core/platform/clock.h"
#include "core/platform/mutex.h"
#include "core/probing/round_sink.h"
#include "core/probing/sample_window.h"
#include "core/probing/window_stats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

class ProbeMonitor : public std::enable_shared_from_this<ProbeMonitor> {
public:
    virtual ~ProbeMonitor() = default;
    ProbeMonitor(const ProbeMonitor&) = delete;
    ProbeMonitor& operator=(const ProbeMonitor&) = delete;

    const int window;      // capacity of the sample window
    const double interval; // seconds of pause after each round

    std::atomic<bool> running{true};         // cleared to end the loop before its next round
    std::atomic<std::int64_t> sent{0};       // rounds begun
    std::atomic<std::int64_t> recv{0};       // rounds with a reply
    std::atomic<std::int64_t> overloaded{0}; // rounds without one while this machine dropped replies
    std::atomic<std::int64_t> recorded{0};   // rounds whose sample is in the window (or was)

    // The pause between rounds; a plain sleep of the full interval unless a test replaces it
    // before start().
    std::function<void(double seconds)> sleep = [](double s) {
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
    };

    // Adds a sink that receives every finished round (RoundSink). Only before start(): the
    // monitor's thread then reads the list without a lock.
    void add_round_sink(std::shared_ptr<RoundSink> sink);
    // The clock that stamps each finished round for the sinks (the system's unless set). Only
    // before start(); it must outlive the monitor's thread.
    void set_round_clock(const WallClock& clock) { round_clock_ = &clock; }

    // Starts the rounds: on a new detached thread, unless start_rounds() has them run elsewhere.
    // Called once.
    void start();
    // Waits at most `timeout` for the thread to end; true when it has ended.
    bool join(std::chrono::duration<double> timeout);
    bool finished() const;

    ProbeStats stats() const;
    // A copy of the window, oldest first.
    std::deque<ProbeSample> samples_copy() const;

protected:
    // keeps_status: each round's code becomes the last status (SIP probes).
    ProbeMonitor(int window, double interval, bool keeps_status = false)
        : window(window), interval(interval), samples(static_cast<std::size_t>(std::max(window, 0)), keeps_status),
          keeps_status_(keeps_status) {}

    // One round: its sample. The loop counts it, records it and sleeps.
    virtual ProbeSample round() = 0;
    // Runs on the monitor's thread before the first round.
    virtual void before_loop() {}
    // Runs on the monitor's thread after the last round, before join() returns.
    virtual void after_loop() {}
    // Has the rounds run by someone else (an engine's thread), which then calls begin_round(),
    // end_round() and ended(); false: the monitor runs them on a thread of its own. Runs in start().
    virtual bool start_rounds() { return false; }
    // For rounds run elsewhere: whether the next round is to be run (counted as begun when so).
    bool begin_round();
    // Counts and records a finished round.
    void end_round(ProbeSample sample);
    // No round will follow: join() returns.
    void ended();
    // Appends a finished round to the window, pushing out the oldest when it is full.
    void record(ProbeSample sample);

    mutable Mutex lock;
    SampleWindow samples GUARDED_BY(lock);
    std::string last_status GUARDED_BY(lock);

private:
    void loop();

    const bool keeps_status_;
    std::vector<std::shared_ptr<RoundSink>> round_sinks_; // fixed before start()
    const WallClock* round_clock_ = &system_wall_clock();

    mutable Mutex done_mutex_;
    CondVar done_cv_;
    bool done_ GUARDED_BY(done_mutex_) = false;
};

} // namespace corvane
