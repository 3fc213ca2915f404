// Voice quality of a path as a mean opinion score: the E-model (ITU-T G.107) for G.711 with packet
// loss concealment, from the average reply time, the jitter, the loss of a window and how its
// losses come (random or in bursts). Pure functions; thread-safe.
#pragma once

#include "core/probing/window_stats.h"

#include <optional>
#include <string>

namespace corvane {

struct VoiceQuality {
    double r_factor = 0.0; // transmission rating, 0-100
    double mos = 1.0;      // mean opinion score, 1.0-4.5
};

// effective latency = avg + 2 * jitter + 10 ms; R = 93.2 - effective / 40 below 160 ms, else
// 93.2 - (effective - 120) / 10; R -= Ie-eff = 95 * loss % / (loss % / BurstR + 25.1) (G.711
// with concealment: Ie 0, Bpl 25.1; BurstR 1 for random loss, more for bursts, never taken below
// 1); every round lost gives R 0; R clamped to 0-100;
// MOS = 1 + 0.035 R + 0.000007 R (R - 60)(100 - R), clamped to 1.0-4.5.
VoiceQuality e_model(double avg_ms, double jitter_ms, double loss_pc, double burst_ratio = 1.0);

// A codec's place in the model: its equipment impairment Ie and its packet-loss robustness Bpl
// (ITU-T G.113 Appendix I). G.711 with concealment is Ie 0, Bpl 25.1; G.729A with VAD Ie 11, Bpl 19.
struct CodecImpairment {
    double ie = 0.0;
    double bpl = 25.1;
};

// The same model for another codec: R -= Ie, and Ie-eff = Ie + (95 - Ie) * loss % / (loss % /
// BurstR + Bpl).
VoiceQuality e_model(double avg_ms, double jitter_ms, double loss_pc, double burst_ratio,
                     const CodecImpairment& codec);

// The quality a window's figures give, with the window's burst ratio; absent while the window
// holds no sample. A window without any reply has no reply time: its loss alone sets the score
// (100 % loss gives R 0, MOS 1.0).
std::optional<VoiceQuality> voice_quality(const ProbeStats& st);

// MOS and R-factor as the overview, the terminal and the final summary print them: "4.40", "92.9".
std::string format_mos(double mos);
std::string format_r_factor(double r);

} // namespace corvane
