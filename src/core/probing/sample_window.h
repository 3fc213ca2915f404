// A monitor's window of its last rounds, oldest first, packed in a ring: 24 bytes a round, and a
// SIP probe's status codes beside them. A full window overwrites its oldest round in place, so
// thousands of monitors hold their windows without a block list each or a string per round.
// What the statistics need is kept up to date round by round (counts, sums, and the reply times
// in order), so reading the figures goes through no round.
//
// Not thread safe: the monitor that owns it holds its lock.
#pragma once

#include "core/probing/window_stats.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace corvane {

class SampleWindow {
public:
    // keeps_codes: each round's code is kept too (SIP probes); hop monitors have none.
    SampleWindow(std::size_t capacity, bool keeps_codes);

    // Appends a round, pushing out the oldest when the window is full.
    void push(const ProbeSample& sample);
    std::size_t size() const { return rounds_.size(); }
    // What window_figures gives for the same rounds.
    const WindowFigures& figures() const { return figures_; }
    // The rounds as they were pushed, oldest first.
    std::deque<ProbeSample> copy() const;

private:
    struct Round {
        std::int64_t rtt = 0; // whole milliseconds, when kHasRtt
        double rtt_exact = 0; // when kHasExact
        std::uint8_t flags = 0;
    };
    enum : std::uint8_t { kOk = 1, kUnsent = 2, kOverload = 4, kHasRtt = 8, kHasExact = 16 };
    // A reply with a time: what the time figures are made of.
    static bool timed(const Round& r) { return (r.flags & kOk) && (r.flags & kHasRtt); }
    static bool lost(const Round& r) { return !(r.flags & (kOk | kOverload)); }
    static std::int64_t us(const Round& r) {
        return rtt_us(r.rtt, (r.flags & kHasExact) ? std::optional<double>(r.rtt_exact) : std::nullopt);
    }
    // The i-th round, oldest first.
    std::size_t at(std::size_t i) const { return (oldest_ + i) % rounds_.size(); }
    void count(const Round& r, int sign);
    // Takes the oldest round out of the figures (its slot is then overwritten).
    void forget_oldest();

    const std::size_t capacity_;
    const bool keeps_codes_;
    std::vector<Round> rounds_;
    std::vector<std::string> codes_; // beside rounds_, when keeps_codes_
    std::size_t oldest_ = 0;         // where the oldest round is once the window is full
    WindowFigures figures_;
    std::vector<std::int64_t> sorted_rtts_; // the times of the timed rounds, ascending
    std::int64_t newest_rtt_ = 0;           // of the newest timed round, when there is one
    std::int64_t newest_us_ = 0;            // the same in microseconds as measured
};

} // namespace corvane
