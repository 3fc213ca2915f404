// A voice stream's figures for each direction (forward: sender to reflector; reverse: back),
// worked out from what the sender kept of each test packet: loss split by direction through the
// reflector's own sequence numbers, duplicates and reordering, interarrival jitter as RFC 3550
// defines it, one-way delay when both clocks say they are synchronised, the round trip, a fixed
// de-jitter buffer's discards, and MOS and R from the E-model with the loss runs' BurstR.
// Pure functions; thread-safe.
#pragma once

#include "core/analysis/voice_quality.h"
#include "core/platform/clock.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

// One test packet as the sender knows it. Timestamps are NTP format: t1 sent, t2 received by the
// reflector, t3 sent back, t4 received back.
struct StreamPacket {
    std::uint32_t seq = 0;
    WallTime sent_at{};
    std::uint64_t t1 = 0;
    bool answered = false;
    std::uint32_t reflector_seq = 0;
    std::uint64_t t2 = 0, t3 = 0, t4 = 0;
    bool synchronised = false;            // both ends set S
    std::uint64_t arrival = 0;            // order in which answers came back, from 1
    int extra_reflector_seqs = 0;         // further answers with another reflector seq: forward duplicates
    int repeated_answers = 0;             // the same answer again: reverse duplicates
    std::optional<std::uint8_t> forward_tclass; // what the reflector received (its CoS TLV)
    std::optional<std::uint8_t> reverse_tclass; // what the answer arrived with here
    std::uint8_t sender_ttl = 0;                // the TTL the reflector saw (0: not known)
};

struct DirectionFigures {
    std::int64_t packets = 0; // that left this direction's sending end
    std::int64_t lost = 0;
    double loss_pc = 0.0;
    std::int64_t duplicates = 0;
    std::int64_t reordered = 0;
    std::int64_t discarded = 0; // arrived later than the de-jitter buffer allows
    double jitter_ms = 0.0;         // window_jitter() of the transits
    std::optional<double> delay_ms; // one-way, when synchronised
    double burst_ratio = 1.0;
    std::optional<VoiceQuality> quality;
    std::optional<int> dscp;
};

struct StreamFigures {
    std::int64_t sent = 0;
    std::int64_t answered = 0;
    std::optional<double> rtt_avg_ms;
    std::optional<double> rtt_max_ms;
    bool synchronised = false;
    std::optional<int> arrival_ttl; // the TTL the stream reached the reflector with, latest
    DirectionFigures forward;
    DirectionFigures reverse;
};

struct FigureOptions {
    double buffer_ms = 60.0; // de-jitter buffer
    CodecImpairment codec;
};

// The figures of `packets` (any order; each seq once), all of which have had their time to be
// answered.
StreamFigures stream_figures(const std::vector<StreamPacket>& packets, const FigureOptions& options);

// The RFC 3550 interarrival jitter of transit times in arrival order, in their unit:
// J += (|D| - J) / 16 from J = 0, its value after the last one.
double interarrival_jitter(const std::vector<double>& transits);
// A window's jitter: the same estimator's mean over the window's packets once it has settled
// (from the 32nd on; the last value for shorter windows), so that the figure does not hang on
// the window's last few packets.
double window_jitter(const std::vector<double>& transits);

// BurstR of a two-state model fitted to `runs` loss runs of `lost` packets among `total`:
// 1 / (p + q), p = runs / (total - lost), q = runs / lost; 1 without loss.
double burst_ratio(std::int64_t total, std::int64_t lost, std::int64_t runs);

} // namespace corvane
