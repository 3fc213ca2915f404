#include "core/stream/stream_figures.h"

#include "core/stream/stamp_packet.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

double interarrival_jitter(const std::vector<double>& transits) {
    double j = 0.0;
    for (std::size_t i = 1; i < transits.size(); ++i)
        j += (std::fabs(transits[i] - transits[i - 1]) - j) / 16.0;
    return j;
}

double window_jitter(const std::vector<double>& transits) {
    constexpr std::size_t kSettled = 32;
    if (transits.size() <= kSettled)
        return interarrival_jitter(transits);
    double j = 0.0, sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 1; i < transits.size(); ++i) {
        j += (std::fabs(transits[i] - transits[i - 1]) - j) / 16.0;
        if (i >= kSettled) {
            sum += j;
            ++n;
        }
    }
    return sum / static_cast<double>(n);
}

double burst_ratio(std::int64_t total, std::int64_t lost, std::int64_t runs) {
    if (lost <= 0 || runs <= 0 || total <= lost)
        return 1.0;
    const double p = static_cast<double>(runs) / static_cast<double>(total - lost);
    const double q = static_cast<double>(runs) / static_cast<double>(lost);
    return 1.0 / (p + q);
}

namespace {

// Transits (ms) that came later than the buffer, which starts at the fastest one.
std::int64_t late_packets(const std::vector<double>& transits_ms, double buffer_ms) {
    if (transits_ms.empty())
        return 0;
    const double fastest = *std::min_element(transits_ms.begin(), transits_ms.end());
    return std::count_if(transits_ms.begin(), transits_ms.end(),
                         [&](double t) { return t - fastest > buffer_ms; });
}

void score(DirectionFigures& d, double delay_ms, const FigureOptions& o) {
    if (d.packets <= 0)
        return;
    const double unusable = 100.0 * static_cast<double>(d.lost + d.discarded) / static_cast<double>(d.packets);
    // The buffer absorbs the jitter and adds its own wait to the mouth-to-ear delay; what it could
    // not absorb is counted as lost.
    d.quality = e_model(delay_ms + o.buffer_ms, 0.0, std::min(unusable, 100.0), d.burst_ratio, o.codec);
}

} // namespace

StreamFigures stream_figures(const std::vector<StreamPacket>& packets, const FigureOptions& o) {
    StreamFigures f;
    f.sent = static_cast<std::int64_t>(packets.size());
    std::vector<const StreamPacket*> got;
    for (const auto& p : packets)
        if (p.answered)
            got.push_back(&p);
    f.answered = static_cast<std::int64_t>(got.size());
    f.forward.packets = f.sent;
    if (got.empty()) {
        // Nothing came back: which way it was lost cannot be told; it is counted forward.
        f.forward.lost = f.sent;
        f.forward.loss_pc = f.sent > 0 ? 100.0 : 0.0;
        score(f.forward, 0.0, o);
        return f;
    }

    std::sort(got.begin(), got.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    // Between two answers in sender order, the sender's sequence advanced by ds and the
    // reflector's by dr: ds - dr packets never reached the reflector, and of the dr - 1 answers
    // in between none reached us.
    std::int64_t fwd_lost = 0, rev_lost = 0, fwd_runs = 0, rev_runs = 0, fwd_reordered = 0;
    std::uint32_t max_r = got.front()->reflector_seq;
    for (std::size_t i = 1; i < got.size(); ++i) {
        const std::int64_t ds = static_cast<std::int64_t>(got[i]->seq) - got[i - 1]->seq;
        const std::int64_t dr = static_cast<std::int64_t>(got[i]->reflector_seq) - got[i - 1]->reflector_seq;
        const std::int64_t missing = ds - 1;
        const std::int64_t fl = std::clamp<std::int64_t>(ds - dr, 0, missing);
        const std::int64_t rl = missing - fl;
        fwd_lost += fl;
        rev_lost += rl;
        fwd_runs += fl > 0;
        rev_runs += rl > 0;
        if (got[i]->reflector_seq < max_r)
            ++fwd_reordered;
        max_r = std::max(max_r, got[i]->reflector_seq);
    }
    // Packets before the first answer or after the last one (in sender order) were lost one way
    // or the other; they are shared out as the others were.
    std::int64_t edge = f.sent - f.answered - fwd_lost - rev_lost;
    if (edge > 0) {
        const std::int64_t known = fwd_lost + rev_lost;
        const std::int64_t to_fwd = known > 0 ? (edge * fwd_lost + known / 2) / known : edge;
        fwd_lost += to_fwd;
        rev_lost += edge - to_fwd;
        fwd_runs += to_fwd > 0 && fwd_runs == 0;
        rev_runs += (edge - to_fwd) > 0 && rev_runs == 0;
    }
    f.forward.lost = fwd_lost;
    f.forward.loss_pc = 100.0 * static_cast<double>(fwd_lost) / static_cast<double>(f.sent);
    f.reverse.packets = f.sent - fwd_lost;
    f.reverse.lost = rev_lost;
    f.reverse.loss_pc =
        f.reverse.packets > 0 ? 100.0 * static_cast<double>(rev_lost) / static_cast<double>(f.reverse.packets) : 0.0;
    f.forward.burst_ratio = burst_ratio(f.forward.packets, fwd_lost, fwd_runs);
    f.reverse.burst_ratio = burst_ratio(f.reverse.packets, rev_lost, rev_runs);
    f.forward.reordered = fwd_reordered;

    bool synced = true;
    double rtt_sum = 0.0, rtt_max = 0.0;
    for (const auto* p : got) {
        f.forward.duplicates += p->extra_reflector_seqs;
        f.reverse.duplicates += p->repeated_answers;
        synced = synced && p->synchronised;
        const double rtt = (ntp_difference(p->t4, p->t1) - ntp_difference(p->t3, p->t2)) * 1000.0;
        rtt_sum += rtt;
        rtt_max = std::max(rtt_max, rtt);
    }
    f.synchronised = synced;
    f.rtt_avg_ms = rtt_sum / static_cast<double>(got.size());
    f.rtt_max_ms = rtt_max;

    // Forward transits in the order the reflector received them; reverse in the order they came back.
    auto by_reflector = got;
    std::sort(by_reflector.begin(), by_reflector.end(),
              [](auto* a, auto* b) { return a->reflector_seq < b->reflector_seq; });
    auto by_arrival = got;
    std::sort(by_arrival.begin(), by_arrival.end(), [](auto* a, auto* b) { return a->arrival < b->arrival; });
    std::vector<double> fwd_ms, rev_ms;
    for (const auto* p : by_reflector)
        fwd_ms.push_back(ntp_difference(p->t2, p->t1) * 1000.0);
    std::uint32_t max_sent_r = 0;
    bool first = true;
    for (const auto* p : by_arrival) {
        rev_ms.push_back(ntp_difference(p->t4, p->t3) * 1000.0);
        if (!first && p->reflector_seq < max_sent_r)
            ++f.reverse.reordered;
        max_sent_r = first ? p->reflector_seq : std::max(max_sent_r, p->reflector_seq);
        first = false;
    }
    f.forward.jitter_ms = window_jitter(fwd_ms);
    f.reverse.jitter_ms = window_jitter(rev_ms);
    f.forward.discarded = late_packets(fwd_ms, o.buffer_ms);
    f.reverse.discarded = late_packets(rev_ms, o.buffer_ms);
    auto mean = [](const std::vector<double>& v) {
        double s = 0.0;
        for (double x : v)
            s += x;
        return s / static_cast<double>(v.size());
    };
    if (synced) {
        f.forward.delay_ms = mean(fwd_ms);
        f.reverse.delay_ms = mean(rev_ms);
    }
    // The latest marking seen each way.
    for (const auto* p : by_arrival) {
        if (p->forward_tclass)
            f.forward.dscp = *p->forward_tclass >> 2;
        if (p->reverse_tclass)
            f.reverse.dscp = *p->reverse_tclass >> 2;
        if (p->sender_ttl != 0)
            f.arrival_ttl = p->sender_ttl;
    }
    const double half_rtt = *f.rtt_avg_ms / 2.0;
    score(f.forward, f.forward.delay_ms.value_or(half_rtt), o);
    score(f.reverse, f.reverse.delay_ms.value_or(half_rtt), o);
    return f;
}

} // namespace corvane
