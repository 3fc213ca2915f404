// Probe samples, the statistics every monitor reports, and their arithmetic.
// Pure functions; the monitor that owns a window takes care of its locking.
#pragma once

#include "core/probing/number.h"

#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct ProbeSample {
    // A constructor rather than an aggregate, so that {ok, rtt, code} stays complete without rtt_exact.
    ProbeSample(bool ok = false, std::optional<std::int64_t> rtt = std::nullopt, std::string code = {},
                bool unsent = false, std::optional<double> rtt_exact = std::nullopt)
        : ok(ok), rtt(rtt), code(std::move(code)), unsent(unsent), rtt_exact(rtt_exact) {}
    // A time in the place of the unsent flag would silently read as true.
    template <class Time>
    requires std::floating_point<Time> ProbeSample(bool, std::optional<std::int64_t>, std::string, Time)
    = delete;

    bool ok = false;                 // a reply came back
    std::optional<std::int64_t> rtt; // whole milliseconds; absent when none was measured
    std::string code;                // SIP probes only: the round's status
    bool unsent = false;             // lost without leaving this machine: no route, link down
    std::optional<double> rtt_exact; // milliseconds as measured, where finer than whole ones
    bool overload = false;           // no reply, but this machine dropped replies meanwhile: no loss
};

struct ProbeStats {
    std::int64_t win_sent = 0;       // samples in the window
    double win_loss = 0.0;           // percent of window samples that are not ok, overload aside
    std::optional<Num> avg_rtt;      // mean, one decimal
    std::optional<double> p95_rtt;   // 95th percentile, one decimal
    std::optional<Num> jitter;       // mean successive difference, one decimal
    std::int64_t sent_total = 0;     // rounds begun
    std::int64_t recv_total = 0;     // rounds with a reply
    double loss_total = 0.0;         // percent of all rounds that were not ok, overload aside
    std::string last_status;         // SIP probes only
    std::int64_t win_unsent = 0;     // window samples that could not be sent from this machine
    std::int64_t win_overload = 0;   // window samples whose reply this machine may have dropped
    std::int64_t overload_total = 0; // such rounds of all
    // How lost rounds come in the window: 1 / (p + q) of the two-state model, where p is the share
    // of answered rounds followed by a lost one and q of lost rounds followed by an answered one.
    // 1 for loss at random, more for loss in bursts; absent while no lost round has a successor.
    std::optional<double> burst_ratio;
    // The mean and jitter of the replies as measured (microseconds, where the engine or the tool
    // gave a finer time than whole milliseconds), unrounded: what the scores and the gauges use,
    // where avg_rtt and jitter are the whole-millisecond figures the tables show.
    std::optional<double> avg_exact_ms;
    std::optional<double> jitter_exact_ms;
};

// Linear interpolation between closest ranks; absent for an empty list.
std::optional<double> percentile(std::vector<std::int64_t> values, double p);
// The same of values already in ascending order.
std::optional<double> sorted_percentile(const std::vector<std::int64_t>& sorted, double p);

// Mean absolute difference of successive values in the order given, one decimal; absent for
// fewer than two values.
std::optional<Num> rtt_jitter(const std::vector<std::int64_t>& values);

// (1 - part / max(1, whole)) * 100, in exactly that order: 9 of 10 gives 9.999999999999998.
double loss_percent(std::int64_t ok, std::int64_t total);

// The statistics of a window (oldest first) and the monitor's counters.
ProbeStats compute_stats(const std::deque<ProbeSample>& window, std::int64_t sent, std::int64_t recv,
                         std::string last_status = {});

// What the statistics need of a window: its size, its ok samples, and of the times of the ok
// samples that have one, in window order: their count, sum, the sum of their successive
// differences, and their 95th percentile; and the pairs of successive rounds.
struct WindowFigures {
    std::int64_t win_sent = 0;
    std::int64_t ok = 0;
    std::int64_t unsent = 0;
    std::int64_t overload = 0;
    std::int64_t rtt_count = 0;
    std::int64_t rtt_sum = 0;
    std::int64_t rtt_step_sum = 0;
    std::optional<double> rtt_p95;
    // Successive pairs of rounds by what the first was (a round is lost when it is neither ok nor
    // an overload) and how many of them changed.
    std::int64_t from_received = 0, received_to_lost = 0;
    std::int64_t from_lost = 0, lost_to_received = 0;
    // The same sums of the reply times in whole microseconds, as measured.
    std::int64_t rtt_us_sum = 0, rtt_us_step_sum = 0;
    friend bool operator==(const WindowFigures&, const WindowFigures&) = default;
};
WindowFigures window_figures(const std::deque<ProbeSample>& window);
// A round counts as lost for the pairs when it is neither ok nor an overload.
inline bool is_lost(const ProbeSample& s) { return !s.ok && !s.overload; }
// A reply time in whole microseconds: the measured one where there is one, else the milliseconds.
std::int64_t rtt_us(std::int64_t rtt_ms, const std::optional<double>& rtt_exact_ms);
// Adds (sign 1) or takes away (-1) one pair of successive rounds.
void count_pair(WindowFigures& w, bool first_lost, bool second_lost, int sign);

// The statistics from those figures and the counters; `overloaded` of the `sent` rounds are left
// out of the loss.
ProbeStats compute_stats(const WindowFigures& w, std::int64_t sent, std::int64_t recv,
                         std::string last_status = {}, std::int64_t overloaded = 0);

} // namespace corvane
