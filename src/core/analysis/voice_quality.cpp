#include "core/analysis/voice_quality.h"

#include "core/probing/number.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

VoiceQuality e_model(double avg_ms, double jitter_ms, double loss_pc, double burst_ratio) {
    // G.113's loss robustness of G.711 with concealment.
    return e_model(avg_ms, jitter_ms, loss_pc, burst_ratio, CodecImpairment{});
}

VoiceQuality e_model(double avg_ms, double jitter_ms, double loss_pc, double burst_ratio,
                     const CodecImpairment& codec) {
    const double effective = avg_ms + 2.0 * jitter_ms + 10.0;
    double r = effective < 160.0 ? 93.2 - effective / 40.0 : 93.2 - (effective - 120.0) / 10.0;
    // Loss spread more evenly than at random is outside the model and counts as random.
    const double burst = std::max(burst_ratio, 1.0);
    r -= codec.ie;
    if (loss_pc > 0.0)
        r -= (95.0 - codec.ie) * loss_pc / (loss_pc / burst + codec.bpl);
    if (loss_pc >= 100.0)
        r = 0.0; // no packet of the call arrives
    r = std::clamp(r, 0.0, 100.0);
    // The cubic term dips below 1 for R under about 6.5 (0.99 at R 3): the scale's floor holds there.
    const double mos = 1.0 + 0.035 * r + 0.000007 * r * (r - 60.0) * (100.0 - r);
    return {r, std::clamp(mos, 1.0, 4.5)};
}

std::optional<VoiceQuality> voice_quality(const ProbeStats& st) {
    if (st.win_sent <= 0)
        return std::nullopt;
    // The times as measured, not the whole milliseconds the tables show.
    const double avg = st.avg_exact_ms.value_or(st.avg_rtt ? as_double(*st.avg_rtt) : 0.0);
    const double jitter = st.jitter_exact_ms.value_or(st.jitter ? as_double(*st.jitter) : 0.0);
    return e_model(avg, jitter, st.win_loss, st.burst_ratio.value_or(1.0));
}

namespace {
std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
} // namespace

std::string format_mos(double mos) {
    return fixed(mos, 2);
}
std::string format_r_factor(double r) {
    return fixed(r, 1);
}

} // namespace corvane
