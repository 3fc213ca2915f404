#include "core/analysis/path_analysis.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::loss_stats;
using test::window_stats;

const std::string kGood = "Voice impact: Good.; Browsing impact: Normal.";
const std::string kNoData = "Voice impact: No data yet.; Browsing impact: No data yet.";

// A path of `n` hops numbered 1..n, addresses 192.0.2.{hop}.
std::vector<HopInfo> path_of(int n) {
    std::vector<HopInfo> hops;
    for (int i = 1; i <= n; ++i)
        hops.push_back(HopInfo{i, "192.0.2." + std::to_string(i), ""});
    return hops;
}

// A running target over `hops` whose monitors all answer every ping in 10 ms.
TargetView running(std::vector<HopInfo> hops, std::optional<int> alert_hop) {
    TargetView tw;
    tw.key = "t [1]";
    tw.running = true;
    tw.hops = std::move(hops);
    for (const auto& h : tw.hops)
        tw.monitors.push_back(HopView{h, loss_stats(0, 60), nullptr});
    tw.alert_hop_num = alert_hop;
    return tw;
}

ProbeStats& stats_of(TargetView& tw, int hop) {
    for (auto& m : tw.monitors)
        if (m.hop.hop == hop)
            return m.stats;
    throw std::logic_error("no monitor");
}

TEST(PathAnalysis, ExampleTextByteForByte) {
    TargetView tw = running(path_of(3), 3);
    stats_of(tw, 3) = loss_stats(15, 60);
    EXPECT_EQ(analyze_target(tw),
              "Path: Alert hop loss 25.0% (thr 10.0%).; Localization: Loss only near destination "
              "\xE2\x86\x92 **Remote provider/host** issue.; Voice impact: Bad: choppy/dropouts, one-way or "
              "failed calls.; Browsing impact: Very poor: frequent timeouts / content fails.");
}

TEST(PathAnalysis, NoPathNotRunningAndHealthy) {
    TargetView none;
    EXPECT_EQ(analyze_target(none), "No path discovered yet.");

    // Without a sample there is nothing to judge by: not started, or started with nothing back yet.
    TargetView stopped;
    stopped.hops = path_of(4);
    stopped.alert_hop_num = 4;
    EXPECT_EQ(analyze_target(stopped), kNoData);
    TargetView starting = running(path_of(4), 4);
    stats_of(starting, 4) = ProbeStats{};
    EXPECT_EQ(analyze_target(starting), kNoData);
    starting.alert_hop_num.reset();
    EXPECT_EQ(analyze_target(starting), kNoData);

    // Jitter 20, p95 at most 150 and average at most 120 at the alert hop stay quiet.
    TargetView healthy = running(path_of(4), 4);
    stats_of(healthy, 4) = window_stats(0, {100, 120, 100, 120, 100, 120});
    ASSERT_EQ(format_plain(healthy.monitors[3].stats.jitter), "20");
    EXPECT_EQ(analyze_target(healthy), kGood);
}

// Rounds that could not be sent from here (no route) are a local fault, not the early-and-late loss
// pattern it would otherwise read as; the first hop that cannot be reached is named.
TEST(PathAnalysis, RoundsThatCouldNotBeSentAreALocalFault) {
    TargetView tw = running(path_of(3), 3);
    for (int hop : {2, 3}) {
        stats_of(tw, hop) = loss_stats(60, 60);
        stats_of(tw, hop).win_unsent = 60;
    }
    stats_of(tw, 1) = loss_stats(60, 60);
    EXPECT_EQ(analyze_target(tw),
              "Path: **Complete outage** on alert hop (100% loss window).; Path: Alert hop loss 100.0% (thr "
              "10.0%).; Localization: **Local fault**: this machine cannot send to 192.0.2.2 (network "
              "unreachable: link down or no route), not loss on the path.; Voice impact: Bad: choppy/dropouts, "
              "one-way or failed calls.; Browsing impact: Very poor: frequent timeouts / content fails.");
    stats_of(tw, 2).win_unsent = stats_of(tw, 3).win_unsent = 0;
    EXPECT_NE(analyze_target(tw).find("**Local line/ISP access** likely"), std::string::npos);
}

// Rounds whose replies this machine dropped itself are named once, with their count over all hops.
TEST(PathAnalysis, RoundsOverloadedHereAreNamedApart) {
    TargetView tw = running(path_of(3), 3);
    const std::string line = "Localization: **Local overload**";
    EXPECT_EQ(analyze_target(tw).find(line), std::string::npos);
    stats_of(tw, 1).win_overload = 2;
    stats_of(tw, 3).win_overload = 5;
    const std::string text = analyze_target(tw);
    EXPECT_NE(text.find(line + ": this machine dropped replies in its own receive buffer; 7 rounds without a "
                               "reply are not counted as loss."),
              std::string::npos)
        << text;
}

TEST(PathAnalysis, VerdictBoundaries) {
    struct Case {
        std::optional<double> loss, jitter, p95;
        const char* voice;
    } voice[] = {
        {10.0, {}, {}, "Poor: stutter/robotic audio, gaps likely."},
        {10.000000000000002, {}, {}, "Bad: choppy/dropouts, one-way or failed calls."},
        {1.0, {}, {}, "Good."},
        {1.0000000000000002, {}, {}, "Fair: occasional glitches; still usable."},
        {{}, 50.0, {}, "Poor: stutter/robotic audio, gaps likely."},
        {{}, 50.5, {}, "Bad: choppy/dropouts, one-way or failed calls."},
        {{}, {}, 250.0, "Fair: occasional glitches; still usable."},
        {{}, {}, 400.1, "Bad: choppy/dropouts, one-way or failed calls."},
        {{}, {}, {}, "Good."},
    };
    for (const auto& c : voice)
        EXPECT_EQ(voice_impact(c.loss, c.jitter, c.p95), c.voice)
            << c.loss.value_or(-1) << " " << c.jitter.value_or(-1) << " " << c.p95.value_or(-1);

    struct BCase {
        std::optional<double> loss, p95, avg;
        const char* browsing;
    } browsing[] = {
        {10.0, {}, {}, "Poor: slow loads, retries, occasional timeouts."},
        {9.999999999999998, {}, {}, "Degraded: pages feel sluggish; retries likely."},
        {20.0, {}, {}, "Very poor: frequent timeouts / content fails."},
        {5.0, {}, {}, "Degraded: pages feel sluggish; retries likely."},
        {4.999999999999999, {}, {}, "Normal."},
        {{}, 400.0, {}, "Poor: slow loads, retries, occasional timeouts."},
        {{}, 250.0, {}, "Degraded: pages feel sluggish; retries likely."},
        {{}, {}, 180.0, "Degraded: pages feel sluggish; retries likely."},
        {{}, 249.9, 179.9, "Normal."},
        {0.0, 0.0, 0.0, "Normal."},
    };
    for (const auto& c : browsing)
        EXPECT_EQ(browsing_impact(c.loss, c.p95, c.avg), c.browsing) << c.loss.value_or(-1);
}

TEST(PathAnalysis, LossAtTheBaseHopIsComparedAsComputed) {
    struct Case {
        int lost, total;
        const char* text;
    } cases[] = {
        // 6 of 60 is just under 10 (shown as 10.0): below the thresholds of 10.
        {6, 60,
         "Localization: Loss only near destination \xE2\x86\x92 **Remote provider/host** issue.; Voice impact: "
         "Poor: stutter/robotic audio, gaps likely.; Browsing impact: Degraded: pages feel sluggish; "
         "retries likely."},
        {7, 60,
         "Localization: Loss only near destination \xE2\x86\x92 **Remote provider/host** issue.; Voice impact: "
         "Bad: choppy/dropouts, one-way or failed calls.; Browsing impact: Poor: slow loads, retries, "
         "occasional timeouts."},
        // 1 of 100 is just over 1.
        {1, 100, "Voice impact: Fair: occasional glitches; still usable.; Browsing impact: Normal."},
        // 3 of 60 is just over 5: loss near the destination.
        {3, 60,
         "Localization: Loss only near destination \xE2\x86\x92 **Remote provider/host** issue.; Voice impact: "
         "Poor: stutter/robotic audio, gaps likely.; Browsing impact: Degraded: pages feel sluggish; "
         "retries likely."},
    };
    for (const auto& c : cases) {
        // No alert hop: the verdicts use the last hop, and no "Path:" message is given.
        TargetView tw = running(path_of(5), std::nullopt);
        stats_of(tw, 5) = loss_stats(c.lost, c.total);
        EXPECT_EQ(analyze_target(tw), c.text) << c.lost << " of " << c.total;
    }
}

TEST(PathAnalysis, AlertHopMessages) {
    TargetView tw = running(path_of(3), 2);
    // Jitter exactly 25 gives no message; 25.5 does.
    stats_of(tw, 2) = window_stats(0, {10, 35, 10});
    EXPECT_EQ(analyze_target(tw), "Voice impact: Fair: occasional glitches; still usable.; Browsing impact: Normal.");
    stats_of(tw, 2) = window_stats(0, {10, 35, 9});
    EXPECT_EQ(analyze_target(tw).rfind("Path: High jitter 25.5ms at alert hop (QoS risk).; Voice impact: Fair", 0), 0u)
        << analyze_target(tw);

    // p95 with its decimal, a whole average without one.
    stats_of(tw, 2) = window_stats(0, {121, 121, 121, 121});
    EXPECT_EQ(analyze_target(tw), "Path: Elevated average latency 121ms.; " + kGood);
    stats_of(tw, 2) = window_stats(0, {100, 110, 120, 160, 170});
    EXPECT_EQ(analyze_target(tw),
              "Path: High p95 latency 168.0ms (possible congestion).; Path: Elevated average latency 132ms.; "
              "Voice impact: Fair: occasional glitches; still usable.; Browsing impact: Normal.");
}

// The threshold prints with one decimal as typed, its sign kept when it rounds to zero.
TEST(PathAnalysis, ThresholdTextKeepsItsSign) {
    const struct {
        double thr;
        const char* text;
    } cases[] = {{-0.04, "(thr -0.0%)"}, {-0.0, "(thr -0.0%)"}, {-0.06, "(thr -0.1%)"}, {0.0, "(thr 0.0%)"}};
    for (const auto& c : cases) {
        TargetView tw = running(path_of(2), 2);
        tw.alert_threshold = c.thr;
        EXPECT_EQ(analyze_target(tw), std::string("Path: Alert hop loss 0.0% ") + c.text + ".; " + kGood) << c.thr;
    }
}

TEST(PathAnalysis, OutageWaitsForAFullEnoughWindow) {
    TargetView tw = running(path_of(2), 1);
    tw.hops = {HopInfo{1, "192.0.2.1", ""}, HopInfo{2, "192.0.2.2", ""}};
    const std::string threshold = "Path: Alert hop loss 100.0% (thr 10.0%).";
    const std::string outage = "Path: **Complete outage** on alert hop (100% loss window).";

    stats_of(tw, 1) = loss_stats(1, 1); // right after Start
    EXPECT_EQ(analyze_target(tw).rfind(threshold + "; Localization", 0), 0u) << analyze_target(tw);
    stats_of(tw, 1) = loss_stats(35, 35);
    EXPECT_EQ(analyze_target(tw).find("outage"), std::string::npos);
    stats_of(tw, 1) = loss_stats(36, 36);
    EXPECT_EQ(analyze_target(tw).rfind(outage + "; " + threshold + "; ", 0), 0u) << analyze_target(tw);

    // A window below 10 never holds enough samples.
    tw.window = 8;
    stats_of(tw, 1) = loss_stats(8, 8);
    EXPECT_EQ(analyze_target(tw).find("outage"), std::string::npos);
    // Exactly 10 of a window of 10 does.
    tw.window = 10;
    stats_of(tw, 1) = loss_stats(10, 10);
    EXPECT_EQ(analyze_target(tw).rfind(outage, 0), 0u);
}

TEST(PathAnalysis, Localization) {
    const std::string early_and_last =
        "Localization: Loss on early and last hops \xE2\x86\x92 **Local line/ISP access** likely.";
    const std::string first_only = "Localization: Loss on first hops only \xE2\x86\x92 **LAN/router/ISP access** issue.";

    // 6 of 60 lost at hop 1, none at hop 2: a mean just under 5 that rounds to 5.0 and counts.
    TargetView tw = running(path_of(4), std::nullopt);
    stats_of(tw, 1) = loss_stats(6, 60);
    EXPECT_EQ(analyze_target(tw), first_only + "; " + kGood);
    // 8 % and 0 % give 4.0: below the limit.
    stats_of(tw, 1) = loss_stats(4, 50);
    EXPECT_EQ(analyze_target(tw), kGood);

    // A one-hop path: hop 1 is early and last.
    TargetView one = running(path_of(1), std::nullopt);
    stats_of(one, 1) = loss_stats(3, 60);
    EXPECT_EQ(analyze_target(one).rfind(early_and_last + "; ", 0), 0u) << analyze_target(one);

    // Without hop 1, hop 2 alone is the early hop; without hops 1 and 2 there is no localisation.
    TargetView no_first = running({HopInfo{2, "192.0.2.2", ""}, HopInfo{3, "192.0.2.3", ""}}, std::nullopt);
    stats_of(no_first, 2) = loss_stats(3, 60);
    EXPECT_EQ(analyze_target(no_first), first_only + "; " + kGood);
    TargetView far = running({HopInfo{3, "192.0.2.3", ""}, HopInfo{4, "192.0.2.4", ""}}, std::nullopt);
    stats_of(far, 3) = loss_stats(30, 60);
    stats_of(far, 4) = loss_stats(3, 60);
    EXPECT_EQ(analyze_target(far).find("Localization"), std::string::npos);

    // An early hop without samples does not count; the last hop is the highest number.
    TargetView empty_first = running({HopInfo{2, "192.0.2.2", ""}, HopInfo{1, "192.0.2.1", ""}}, std::nullopt);
    stats_of(empty_first, 1) = ProbeStats{};
    stats_of(empty_first, 2) = loss_stats(30, 60);
    EXPECT_EQ(analyze_target(empty_first).rfind(early_and_last, 0), 0u) << analyze_target(empty_first);
}

TEST(PathAnalysis, ALosingDestinationIsNeverGoodBehindAQuietAlertHop) {
    const std::string remote = "Localization: Loss only near destination \xE2\x86\x92 **Remote provider/host** issue.";
    // Alert hop 1 answers everything; the destination loses 30 %: the verdicts are the destination's.
    TargetView tw = running(path_of(3), 1);
    stats_of(tw, 3) = loss_stats(18, 60);
    EXPECT_EQ(analyze_target(tw), remote + "; Voice impact: Bad: choppy/dropouts, one-way or failed calls.; "
                                           "Browsing impact: Very poor: frequent timeouts / content fails.");
    // Below the threshold the alert hop's verdicts stand, as they always did.
    stats_of(tw, 3) = loss_stats(3, 60);
    EXPECT_EQ(analyze_target(tw), remote + "; " + kGood);
    // An alert hop that loses more than the destination keeps its own.
    stats_of(tw, 1) = loss_stats(24, 60);
    stats_of(tw, 3) = loss_stats(9, 60);
    const std::string text = analyze_target(tw);
    EXPECT_NE(text.find("Path: Alert hop loss 40.0% (thr 10.0%)."), std::string::npos) << text;
    EXPECT_NE(text.find("Browsing impact: Very poor"), std::string::npos) << text;
}

TEST(PathAnalysis, TheLaterOfTwoMonitorsWithOneHopNumberIsUsed) {
    TargetView tw = running(path_of(2), 2);
    tw.monitors.push_back(HopView{HopInfo{2, "198.51.100.2", ""}, loss_stats(30, 60), nullptr});
    EXPECT_EQ(analyze_target(tw).rfind("Path: Alert hop loss 50.0% (thr 10.0%).", 0), 0u);
}

} // namespace
} // namespace corvane
