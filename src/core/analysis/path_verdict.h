// Where on a path loss and delay are real. Routers forward traffic in hardware but answer echo
// requests from a rate-limited control plane, so loss or a delay spike at one hop that the later
// hops do not show is that router declining to answer quickly, not traffic being lost or held up.
//
// Path loss at a hop is the smallest window loss among that hop and every later hop that answered
// at least once in its window (the destination, the last hop, always counts: its loss is what
// traffic meets). Real loss begins at the first hop with a window of its own whose path loss reaches
// the threshold.
//
// A hop is marked rate-limited when, with at least RATE_LIMIT_MIN_ROUNDS rounds in its window and
// in a later answering hop's, its own loss is at least RATE_LIMIT_SET_PC and exceeds its path loss
// by RATE_LIMIT_SET_EXCESS_PC points; the mark stays until the excess falls below
// RATE_LIMIT_CLEAR_EXCESS_PC points or its own loss below RATE_LIMIT_CLEAR_PC, so that it does not
// flicker as the windows move. A p95 spike is marked the same way from the reply times: own p95 at
// least twice the path p95 (the smallest among the hop and the later answering hops) and
// P95_SPIKE_SET_MS above it; cleared below 1.5 times or P95_SPIKE_CLEAR_MS above.
//
// Pure functions; thread-safe.
#pragma once

#include "core/probing/target_view.h"
#include "core/analysis/voice_quality.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr std::int64_t RATE_LIMIT_MIN_ROUNDS = 10;
inline constexpr double RATE_LIMIT_SET_PC = 15.0;
inline constexpr double RATE_LIMIT_SET_EXCESS_PC = 10.0;
inline constexpr double RATE_LIMIT_CLEAR_PC = 10.0;
inline constexpr double RATE_LIMIT_CLEAR_EXCESS_PC = 5.0;
inline constexpr double P95_SPIKE_SET_MS = 50.0;
inline constexpr double P95_SPIKE_CLEAR_MS = 20.0;

// One hop of the path in trace order, with its window when it has a monitor.
struct HopWindow {
    HopInfo hop;
    std::optional<ProbeStats> stats;
};

struct HopVerdict {
    HopInfo hop;
    bool has_data = false;           // the window holds samples
    bool answers = false;            // at least one reply in the window
    double own_loss = 0.0;           // window loss (meaningful with has_data)
    std::optional<double> path_loss; // none without data at this hop and after it
    bool rate_limited = false;
    std::optional<double> own_p95;
    std::optional<double> path_p95;
    bool p95_spike = false;
    // A hop before the destination that sends nothing back although later hops answer.
    bool silent() const { return has_data && !answers; }
};

struct PathVerdict {
    std::vector<HopVerdict> hops;           // in path order
    std::optional<std::size_t> loss_begins; // index into hops; none when no hop reaches the threshold
    const HopVerdict* begins() const { return loss_begins ? &hops[*loss_begins] : nullptr; }
    // The verdict of hop number `hop` (the first with that number), or null.
    const HopVerdict* find(int hop) const;
};

// `previous`: the verdict of the same target's previous evaluation, whose marks hold through the
// band between setting and clearing (matched by hop number and address); null for none.
PathVerdict path_verdict(const std::vector<HopWindow>& path, double threshold,
                         const PathVerdict* previous = nullptr);

// The path of a target as its monitors see it: each hop of `tw.hops` with the window of the
// monitor that probes it (same number and address), if any.
std::vector<HopWindow> hop_windows(const TargetView& tw);

// A target's verdicts of one tick.
struct TargetVerdict {
    PathVerdict path;
    std::optional<VoiceQuality> mos;     // from the destination's (the last hop's) window
    std::optional<VoiceQuality> sip_mos; // from the SIP probe window that scores lowest
};

// `previous`: the target's path verdict of the previous tick, for the marks' hysteresis.
TargetVerdict target_verdict(const TargetView& tw, const PathVerdict* previous = nullptr);

// "hop 3 (192.0.2.1)", or "—" when loss begins nowhere.
std::string loss_begins_text(const PathVerdict& v);

// The verdict in a few lines for a text summary: the MOS (and the SIP one), where loss begins and
// the marked hops ("MOS 4.40 (R 92.9) at 203.0.113.10", "Loss begins at: —", ...).
std::vector<std::string> verdict_summary(const TargetVerdict& v);

} // namespace corvane
