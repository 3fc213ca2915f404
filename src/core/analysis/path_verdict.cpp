#include "core/analysis/path_verdict.h"

#include <algorithm>

namespace corvane {

namespace {

// Looked for at the same place `n` first: the path is mostly what it was.
const HopVerdict* previous_of(const PathVerdict* previous, std::size_t n, const HopInfo& hop) {
    if (!previous)
        return nullptr;
    const auto same = [&](const HopVerdict& h) { return h.hop.hop == hop.hop && h.hop.ip == hop.ip; };
    if (n < previous->hops.size() && same(previous->hops[n]))
        return &previous->hops[n];
    for (const auto& h : previous->hops)
        if (same(h))
            return &h;
    return nullptr;
}

} // namespace

const HopVerdict* PathVerdict::find(int hop) const {
    for (const auto& h : hops)
        if (h.hop.hop == hop)
            return &h;
    return nullptr;
}

PathVerdict path_verdict(const std::vector<HopWindow>& path, double threshold, const PathVerdict* previous) {
    PathVerdict v;
    v.hops.resize(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        HopVerdict& h = v.hops[i];
        h.hop = path[i].hop;
        const auto& st = path[i].stats;
        h.has_data = st && st->win_sent > 0;
        if (!h.has_data)
            continue;
        h.own_loss = st->win_loss;
        h.answers = st->win_loss < 100.0;
        h.own_p95 = st->p95_rtt;
    }

    // From the destination backwards: the smallest loss and p95 among the later answering hops
    // (the destination counting always), and whether one of them has enough rounds to judge by.
    std::optional<double> later_loss, later_p95;
    bool later_judged = false;
    for (std::size_t n = path.size(); n-- > 0;) {
        HopVerdict& h = v.hops[n];
        const bool last = n + 1 == path.size();
        std::optional<double> own_loss;
        if (h.has_data)
            own_loss = h.own_loss;
        h.path_loss = own_loss;
        if (later_loss)
            h.path_loss = own_loss ? std::min(*own_loss, *later_loss) : *later_loss;
        h.path_p95 = h.own_p95;
        if (later_p95)
            h.path_p95 = h.own_p95 ? std::min(*h.own_p95, *later_p95) : *later_p95;

        const HopVerdict* before = previous_of(previous, n, h.hop);
        // An empty window (stopped, restarted) forgets the marks.
        h.rate_limited = h.has_data && before && before->rate_limited;
        h.p95_spike = h.has_data && before && before->p95_spike;
        const bool judged = h.has_data && path[n].stats->win_sent >= RATE_LIMIT_MIN_ROUNDS && later_judged;
        if (judged && later_loss) {
            const double excess = h.own_loss - *later_loss;
            if (h.own_loss >= RATE_LIMIT_SET_PC && excess >= RATE_LIMIT_SET_EXCESS_PC)
                h.rate_limited = true;
            else if (h.own_loss < RATE_LIMIT_CLEAR_PC || excess < RATE_LIMIT_CLEAR_EXCESS_PC)
                h.rate_limited = false;
        } else if (h.has_data && !later_loss) {
            // Nothing after it to compare with: whatever it loses is real.
            h.rate_limited = false;
        }
        if (judged && h.own_p95 && later_p95) {
            const double own = *h.own_p95, after = *later_p95;
            if (own >= 2.0 * after && own - after >= P95_SPIKE_SET_MS)
                h.p95_spike = true;
            else if (own < 1.5 * after || own - after < P95_SPIKE_CLEAR_MS)
                h.p95_spike = false;
        } else if (h.has_data && !later_p95) {
            h.p95_spike = false;
        }

        if (h.has_data && (h.answers || last)) {
            later_loss = later_loss ? std::min(*later_loss, h.own_loss) : h.own_loss;
            if (h.own_p95)
                later_p95 = later_p95 ? std::min(*later_p95, *h.own_p95) : *h.own_p95;
            if (path[n].stats->win_sent >= RATE_LIMIT_MIN_ROUNDS)
                later_judged = true;
        }
    }

    for (std::size_t i = 0; i < v.hops.size(); ++i) {
        // A hop without a window of its own cannot be where loss begins.
        const auto& pl = v.hops[i].path_loss;
        if (v.hops[i].has_data && pl && *pl > 0.0 && *pl >= threshold) {
            v.loss_begins = i;
            break;
        }
    }
    return v;
}

std::vector<HopWindow> hop_windows(const TargetView& tw) {
    std::vector<HopWindow> path;
    path.reserve(tw.hops.size());
    for (std::size_t i = 0; i < tw.hops.size(); ++i) {
        HopWindow w{tw.hops[i], std::nullopt};
        if (const HopView* m = tw.monitor_of(i))
            w.stats = m->stats;
        path.push_back(std::move(w));
    }
    return path;
}

TargetVerdict target_verdict(const TargetView& tw, const PathVerdict* previous) {
    TargetVerdict v;
    const std::vector<HopWindow> path = hop_windows(tw);
    v.path = path_verdict(path, tw.alert_threshold, previous);
    if (!path.empty() && path.back().stats)
        v.mos = voice_quality(*path.back().stats);
    for (const auto& p : tw.sip_monitors) {
        if (!p.kind.empty())
            continue; // the OPTIONS probes' figure; registrations and calls have their own
        const auto q = voice_quality(p.stats);
        if (q && (!v.sip_mos || q->mos < v.sip_mos->mos))
            v.sip_mos = q;
    }
    return v;
}

std::string loss_begins_text(const PathVerdict& v) {
    const HopVerdict* h = v.begins();
    if (!h)
        return "\u2014";
    return "hop " + std::to_string(h->hop.hop) + " (" + h->hop.ip + ")";
}

} // namespace corvane

namespace corvane {

std::vector<std::string> verdict_summary(const TargetVerdict& v) {
    std::vector<std::string> lines;
    const std::string dest = v.path.hops.empty() ? std::string() : v.path.hops.back().hop.ip;
    // A target never traced has no destination to name.
    const std::string at = dest.empty() ? std::string() : " at " + dest;
    lines.push_back(v.mos ? "MOS " + format_mos(v.mos->mos) + " (R " + format_r_factor(v.mos->r_factor) +
                                ")" + at
                          : "MOS \u2014 (no data yet)" + at);
    if (v.sip_mos)
        lines.push_back("SIP MOS " + format_mos(v.sip_mos->mos) + " (R " +
                        format_r_factor(v.sip_mos->r_factor) + ")");
    lines.push_back("Loss begins at: " + loss_begins_text(v.path));
    std::string limited, spikes;
    for (const auto& h : v.path.hops) {
        if (h.rate_limited)
            limited += (limited.empty() ? "" : ", ") + std::to_string(h.hop.hop) + " (" + h.hop.ip + ")";
        if (h.p95_spike)
            spikes += (spikes.empty() ? "" : ", ") + std::to_string(h.hop.hop) + " (" + h.hop.ip + ")";
    }
    if (!limited.empty())
        lines.push_back("Rate-limited (loss not carried on): hop " + limited);
    if (!spikes.empty())
        lines.push_back("p95 spike not carried on: hop " + spikes);
    return lines;
}

} // namespace corvane
