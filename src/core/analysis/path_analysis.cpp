#include "core/analysis/path_analysis.h"

#include "core/probing/number.h"
#include "core/probing/target_watch.h"

#include <algorithm>
#include <vector>

namespace corvane {

namespace {

std::optional<double> opt_double(const std::optional<Num>& n) {
    if (!n)
        return std::nullopt;
    return as_double(*n);
}

// A statistic that is present, not 0 and above the limit.
bool above(const std::optional<double>& v, double limit) { return v && *v != 0.0 && *v > limit; }

} // namespace

std::string voice_impact(std::optional<double> loss_pc, std::optional<double> jitter,
                         std::optional<double> p95) {
    const double loss = loss_pc.value_or(0.0);
    const double jit = jitter.value_or(0.0);
    const double p = p95.value_or(0.0);
    if (loss > 10 || jit > 50 || p > 400)
        return "Bad: choppy/dropouts, one-way or failed calls.";
    if (loss > 3 || jit > 30 || p > 250)
        return "Poor: stutter/robotic audio, gaps likely.";
    if (loss > 1 || jit > 20 || p > 150)
        return "Fair: occasional glitches; still usable.";
    return "Good.";
}

std::string browsing_impact(std::optional<double> loss_pc, std::optional<double> p95,
                            std::optional<double> avg) {
    const double loss = loss_pc.value_or(0.0);
    // An absent or 0 figure never reaches a (positive) limit.
    const double p = p95.value_or(0.0);
    const double a = avg.value_or(0.0);
    if (loss >= 20)
        return "Very poor: frequent timeouts / content fails.";
    if (loss >= LOSS_BAD_PC || p >= 400)
        return "Poor: slow loads, retries, occasional timeouts.";
    if (loss >= LOSS_WARN_PC || p >= 250 || a >= 180)
        return "Degraded: pages feel sluggish; retries likely.";
    return "Normal.";
}

std::string analyze_target(const TargetView& tw) {
    if (tw.hops.empty())
        return "No path discovered yet.";
    // Every probe from an address that is not here is lost: that is no verdict on the path.
    if (!tw.source_not_local.empty())
        return source_not_local_text(tw.source_not_local);

    // By hop number; when two monitors share a number the later one wins.
    auto get_stats = [&](int hopnum) -> const ProbeStats* {
        for (auto m = tw.monitors.rbegin(); m != tw.monitors.rend(); ++m)
            if (m->hop.hop == hopnum)
                return &m->stats;
        return nullptr;
    };

    std::optional<double> early;
    {
        double sum = 0.0;
        int count = 0;
        for (int n : {1, 2}) {
            const ProbeStats* st = get_stats(n);
            if (st && st->win_sent > 0) {
                sum += st->win_loss;
                ++count;
            }
        }
        // Compared after its own rounding, so that a mean of 4.96 counts as 5.0.
        if (count > 0)
            early = round1(sum / count);
    }

    int last_hop = tw.hops.front().hop;
    for (const auto& h : tw.hops)
        last_hop = std::max(last_hop, h.hop);
    const ProbeStats* last = get_stats(last_hop);

    const ProbeStats* alert = nullptr;
    if (tw.alert_hop_num && *tw.alert_hop_num != 0)
        alert = get_stats(*tw.alert_hop_num);

    std::vector<std::string> msgs;
    if (alert) {
        const double loss = alert->win_loss;
        const auto need = std::max<std::int64_t>(10, static_cast<std::int64_t>(tw.window * 0.6));
        if (alert->win_sent >= need && loss >= 99.9)
            msgs.emplace_back("Path: **Complete outage** on alert hop (100% loss window).");
        if (loss >= tw.alert_threshold)
            msgs.push_back("Path: Alert hop loss " + format_fixed1(loss) + "% (thr " +
                           format_fixed1(tw.alert_threshold) + "%).");
        if (above(opt_double(alert->jitter), JITTER_WARN_MS))
            msgs.push_back("Path: High jitter " + format_plain(*alert->jitter) + "ms at alert hop (QoS risk).");
        if (above(alert->p95_rtt, P95_WARN_MS))
            msgs.push_back("Path: High p95 latency " + format_plain(*alert->p95_rtt) +
                           "ms (possible congestion).");
        if (above(opt_double(alert->avg_rtt), AVG_WARN_MS))
            msgs.push_back("Path: Elevated average latency " + format_plain(*alert->avg_rtt) + "ms.");
    }

    // Rounds that could not even leave this machine are no loss on the path: say where it stands.
    const HopView* unsent = nullptr;
    for (const auto& m : tw.monitors)
        if (m.stats.win_unsent > 0 && (!unsent || m.hop.hop < unsent->hop.hop))
            unsent = &m;
    if (unsent) {
        msgs.push_back("Localization: **Local fault**: this machine cannot send to " + unsent->hop.ip +
                       " (network unreachable: link down or no route), not loss on the path.");
    } else if (early && last) {
        const bool early_bad = *early >= LOSS_WARN_PC;
        const bool last_bad = last->win_loss >= LOSS_WARN_PC;
        if (early_bad && last_bad)
            msgs.emplace_back("Localization: Loss on early and last hops \u2192 **Local line/ISP access** likely.");
        else if (early_bad)
            msgs.emplace_back("Localization: Loss on first hops only \u2192 **LAN/router/ISP access** issue.");
        else if (last_bad)
            msgs.emplace_back("Localization: Loss only near destination \u2192 **Remote provider/host** issue.");
    }

    // Rounds whose replies this machine itself dropped were left out of the loss; say how many.
    std::int64_t overload = 0;
    for (const auto& m : tw.monitors)
        overload += m.stats.win_overload;
    if (overload > 0)
        msgs.push_back(
            "Localization: **Local overload**: this machine dropped replies in its own receive buffer; " +
            std::to_string(overload) + " rounds without a reply are not counted as loss.");

    const ProbeStats* base = alert ? alert : last;
    // A destination losing at or over the threshold never gets a "Good" or "Normal" from a quiet
    // alert hop before it: the verdicts then come from whichever of the two loses more.
    if (base && last && base != last && last->win_sent > 0 && last->win_loss >= tw.alert_threshold &&
        last->win_loss > base->win_loss)
        base = last;
    if (!base || base->win_sent == 0) {
        // Nothing measured (not started, stopped, or no round back yet): no verdict to give.
        msgs.push_back(std::string("Voice impact: ") + NO_DATA_YET);
        msgs.push_back(std::string("Browsing impact: ") + NO_DATA_YET);
    } else {
        const double loss = base->win_loss;
        const auto jitter = opt_double(base->jitter);
        const auto p95 = base->p95_rtt;
        const auto avg = opt_double(base->avg_rtt);
        msgs.push_back("Voice impact: " + voice_impact(loss, jitter, p95));
        msgs.push_back("Browsing impact: " + browsing_impact(loss, p95, avg));
    }

    std::string text;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (i)
            text += "; ";
        text += msgs[i];
    }
    return text;
}

} // namespace corvane
