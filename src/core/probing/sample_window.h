// A monitor's window of its last rounds, oldest first, packed in a ring: 24 bytes a round, and a
// SIP probe's status codes beside them. A full window overwrites its oldest round in place, so
// thousands of monitors hold their windows without a block list each or a string per round.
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
    // What the statistics need, as window_figures gives it for the same rounds.
    WindowFigures figures() const;
    // The rounds as they were pushed, oldest first.
    std::deque<ProbeSample> copy() const;

private:
    struct Round {
        std::int64_t rtt = 0;     // whole milliseconds, when has_rtt
        double rtt_exact = 0;     // when has_exact
        std::uint8_t flags = 0;
    };
    enum : std::uint8_t { kOk = 1, kUnsent = 2, kOverload = 4, kHasRtt = 8, kHasExact = 16 };
    // The i-th round, oldest first.
    std::size_t at(std::size_t i) const { return (oldest_ + i) % rounds_.size(); }

    const std::size_t capacity_;
    const bool keeps_codes_;
    std::vector<Round> rounds_;
    std::vector<std::string> codes_; // beside rounds_, when keeps_codes_
    std::size_t oldest_ = 0;         // where the oldest round is once the window is full
};

} // namespace corvane
