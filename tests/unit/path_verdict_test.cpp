#include "core/analysis/path_verdict.h"
#include "core/analysis/target_summary.h"
#include "core/probing/stats_text.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// One hop: `lost` of `total` rounds lost, the replies taking `rtt` ms; total < 0: no monitor.
struct H {
    int lost = 0;
    int total = 20;
    std::int64_t rtt = 10;
};

std::vector<HopWindow> path_of(const std::vector<H>& hops) {
    std::vector<HopWindow> path;
    int n = 0;
    for (const H& h : hops) {
        ++n;
        HopWindow w{HopInfo{n, "192.0.2." + std::to_string(n), ""}, std::nullopt};
        if (h.total >= 0)
            w.stats = h.total == 0 ? ProbeStats{} : test::loss_stats(h.lost, h.total, h.rtt);
        path.push_back(std::move(w));
    }
    return path;
}

constexpr double NONE = -1; // no path loss
constexpr int NOWHERE = 0;  // loss begins nowhere

TEST(PathVerdict, PathLossMarksAndWhereLossBegins) {
    struct Case {
        const char* what;
        std::vector<H> hops;
        std::vector<double> path_loss; // per hop, NONE for none
        std::vector<int> rate_limited; // hop numbers
        int begins;                    // hop number
        double threshold = 10.0;
    };
    const Case cases[] = {
        {"loss at one router that the later hops do not show",
         {{0}, {8}, {0}, {0}},
         {0, 0, 0, 0},
         {2},
         NOWHERE},
        {"loss that carries on from hop 3 to the destination",
         {{0}, {0}, {12, 100}, {12, 100}, {12, 100}},
         {0, 0, 12, 12, 12},
         {},
         3},
        {"more loss at hop 3 than carries on", {{0}, {0}, {6}, {2}}, {0, 0, 10, 10}, {3}, 3, 9.5},
        {"a router that never answers echo", {{0}, {20}, {0}, {0}}, {0, 0, 0, 0}, {2}, NOWHERE},
        {"a router that never answers and a destination that does not either",
         {{0}, {20}, {20}},
         {0, 100, 100},
         {},
         2},
        {"a hop without a monitor takes the later hops' loss", {{0}, {0, -1}, {4}}, {0, 20, 20}, {}, 3},
        {"a hop with an empty window", {{0}, {0, 0}, {0}}, {0, 0, 0}, {}, NOWHERE},
        {"too few rounds at the hop to judge", {{0}, {5, 9}, {0}}, {0, 0, 0}, {}, NOWHERE},
        {"too few rounds after the hop to judge", {{0}, {8}, {0, 9}}, {0, 0, 0}, {}, NOWHERE},
        {"a one-hop path loses for real", {{10}}, {50}, {}, 1},
        {"loss below the threshold begins nowhere", {{0}, {1}, {1}}, {0, 5, 5}, {}, NOWHERE},
        {"an excess too small to mark", {{0}, {4}, {3}}, {0, 15, 15}, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PathVerdict v = path_verdict(path_of(c.hops), c.threshold);
        ASSERT_EQ(v.hops.size(), c.hops.size());
        for (std::size_t i = 0; i < c.hops.size(); ++i) {
            SCOPED_TRACE("hop " + std::to_string(i + 1));
            const HopVerdict& h = v.hops[i];
            if (c.path_loss[i] == NONE) {
                EXPECT_FALSE(h.path_loss);
            } else {
                ASSERT_TRUE(h.path_loss);
                EXPECT_NEAR(*h.path_loss, c.path_loss[i], 1e-9);
            }
            const bool marked =
                std::find(c.rate_limited.begin(), c.rate_limited.end(), h.hop.hop) != c.rate_limited.end();
            EXPECT_EQ(h.rate_limited, marked);
        }
        if (c.begins == NOWHERE) {
            EXPECT_FALSE(v.loss_begins);
            EXPECT_EQ(loss_begins_text(v), "\u2014");
        } else {
            ASSERT_TRUE(v.begins());
            EXPECT_EQ(v.begins()->hop.hop, c.begins);
            EXPECT_EQ(loss_begins_text(v),
                      "hop " + std::to_string(c.begins) + " (192.0.2." + std::to_string(c.begins) + ")");
        }
    }
}

TEST(PathVerdict, SilentHopIsNotAnOutage) {
    const PathVerdict v = path_verdict(path_of({{0}, {20}, {0}}), 10.0);
    EXPECT_FALSE(v.hops[0].silent());
    EXPECT_TRUE(v.hops[1].silent());
    EXPECT_FALSE(v.hops[2].silent());
    EXPECT_FALSE(v.loss_begins);
}

// Each step: hop 2's lost rounds and p95, the destination clean at 20 ms; the marks expected after it.
TEST(PathVerdict, MarksHoldThroughTheBandBetweenSettingAndClearing) {
    struct Step {
        int lost;         // of 50
        std::int64_t p95; // hop 2's reply time
        bool rate_limited;
        bool p95_spike;
    };
    const Step steps[] = {
        {10, 200, true, true}, // 20 % over none, 200 ms over 20: both set
        {6, 45, true, true},   // 12 %, 45 ms: not enough to set, too much to clear
        {4, 25, false, false}, // 8 %, 25 ms: both cleared
        {6, 45, false, false}, // the same band again: without a mark before, none now
        {8, 80, true, true},   // 16 %, 80 ms: set again
    };
    PathVerdict previous;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const Step& s = steps[i];
        const PathVerdict v = path_verdict(path_of({{0, 50, 20}, {s.lost, 50, s.p95}, {0, 50, 20}}), 10.0,
                                           i ? &previous : nullptr);
        EXPECT_EQ(v.hops[1].rate_limited, s.rate_limited);
        EXPECT_EQ(v.hops[1].p95_spike, s.p95_spike);
        EXPECT_FALSE(v.hops[0].rate_limited || v.hops[0].p95_spike || v.hops[2].rate_limited ||
                     v.hops[2].p95_spike);
        previous = v;
    }
    // A mark belongs to its hop: the same number at another address starts without it.
    auto moved = path_of({{0, 50, 20}, {6, 50, 45}, {0, 50, 20}});
    moved[1].hop.ip = "198.51.100.2";
    EXPECT_FALSE(path_verdict(moved, 10.0, &previous).hops[1].rate_limited);
    EXPECT_TRUE(
        path_verdict(path_of({{0, 50, 20}, {6, 50, 45}, {0, 50, 20}}), 10.0, &previous).hops[1].rate_limited);
}

TEST(PathVerdict, HopWindowsPairMonitorsByNumberAndAddress) {
    TargetView tw;
    tw.hops = {{1, "192.0.2.1", ""}, {2, "192.0.2.2", ""}, {3, "192.0.2.3", ""}};
    tw.monitors = {{{1, "192.0.2.1", ""}, test::loss_stats(1, 10), nullptr},
                   {{2, "192.0.2.9", ""}, test::loss_stats(2, 10), nullptr},
                   {{3, "192.0.2.3", ""}, test::loss_stats(3, 10), nullptr}};
    const auto path = hop_windows(tw);
    ASSERT_EQ(path.size(), 3u);
    ASSERT_TRUE(path[0].stats);
    EXPECT_NEAR(path[0].stats->win_loss, 10, 1e-9);
    EXPECT_FALSE(path[1].stats);
    ASSERT_TRUE(path[2].stats);
    EXPECT_NEAR(path[2].stats->win_loss, 30, 1e-9);
}

} // namespace
} // namespace corvane

namespace corvane {
namespace {

// The line of the targets overview: the worst of the destination's loss, the SIP probes' and a
// source address that is not here.
TEST(TargetSummary, StatusIsTheWorstOfDestinationSipAndSource) {
    struct Case {
        const char* what;
        int dest_lost;               // of 60
        std::optional<int> sip_lost; // of 60
        bool running = true;
        const char* source_not_local = "";
        const char* status;
        const char* note;
    };
    const Case cases[] = {
        {"a clean path", 0, std::nullopt, true, "", "OK", ""},
        {"loss from half the threshold", 4, std::nullopt, true, "", "Degraded", ""},
        {"loss at the threshold", 7, std::nullopt, true, "", "Trouble",
         "Loss at the destination 11.7% (thr 10.0%)."},
        {"SIP in trouble, the path clean", 0, 60, true, "", "Trouble", "SIP UDP 5060 loses 100.0%."},
        {"a source address that is not here", 60, std::nullopt, true, "192.0.2.99", "Trouble",
         "Source address 192.0.2.99 is not on this machine."},
        {"not started", -1, std::nullopt, false, "", "Stopped", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetView tw;
        tw.key = "203.0.113.10 [1]";
        tw.running = c.running;
        tw.hops = {{1, "192.0.2.1", ""}, {2, "203.0.113.10", ""}};
        if (c.dest_lost >= 0)
            tw.monitors = {{tw.hops[0], test::loss_stats(0, 60, 1), nullptr},
                           {tw.hops[1], test::loss_stats(c.dest_lost, 60, 1), nullptr}};
        if (c.sip_lost)
            tw.sip_monitors = {{"203.0.113.10", 5060, "UDP", test::loss_stats(*c.sip_lost, 60, 1)}};
        tw.source_not_local = c.source_not_local;
        tw.verdict = std::make_shared<const TargetVerdict>(target_verdict(tw));
        const TargetSummary s = target_summary(tw);
        EXPECT_EQ(s.status_text, c.status);
        EXPECT_EQ(s.note, c.note);
        EXPECT_EQ(s.loss_begins, c.dest_lost >= 7 ? "hop 2 (203.0.113.10)" : "\u2014");
        EXPECT_EQ(s.mos.empty(), c.dest_lost < 0);
    }
}

// The overview's mean and jitter are the destination's times as measured; where they round to
// the table's whole-millisecond figures, the table's cells.
TEST(TargetSummary, MeanAndJitterAreTheMeasuredTimes) {
    const auto measured = [](std::initializer_list<double> times) {
        std::deque<ProbeSample> w;
        for (double t : times)
            w.push_back(ProbeSample{true, static_cast<std::int64_t>(t), {}, false, t});
        return compute_stats(w, static_cast<std::int64_t>(w.size()), static_cast<std::int64_t>(w.size()));
    };
    struct Case {
        const char* what;
        ProbeStats stats;
        const char* avg;
        const char* jitter;
    };
    const Case cases[] = {
        {"sub-millisecond", measured({0.4, 0.5, 0.4, 0.5}), "0.45", "0.10"},
        {"floored times", measured({39.9, 40.1, 39.8, 40.2}), "40.0", "0.30"},
        {"whole milliseconds", test::window_stats(0, {39, 40, 39, 41}), "39.8", "1.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TargetView tw;
        tw.key = "203.0.113.10 [1]";
        tw.running = true;
        tw.hops = {{1, "203.0.113.10", ""}};
        tw.monitors = {{tw.hops[0], c.stats, nullptr}};
        const TargetSummary s = target_summary(tw);
        EXPECT_EQ(s.avg, c.avg);
        EXPECT_EQ(s.jitter, c.jitter);
        EXPECT_EQ(s.avg, measured_ms_cell(c.stats.avg_exact_ms, c.stats.avg_rtt));
    }
}

// The summary's first line names the destination when there is one, and never ends in a bare "at".
TEST(PathVerdict, SummaryNamesTheDestinationOnlyWhenThereIsOne) {
    const struct {
        const char* what;
        std::vector<H> hops;
        std::optional<VoiceQuality> mos;
        const char* line;
    } cases[] = {
        {"never traced", {}, std::nullopt, "MOS \u2014 (no data yet)"},
        {"traced, no data", {{0, 0}, {0, 0}}, std::nullopt, "MOS \u2014 (no data yet) at 192.0.2.2"},
        {"with a score", {{0, 20}, {0, 20}}, VoiceQuality{92.9, 4.4}, "MOS 4.40 (R 92.9) at 192.0.2.2"},
        {"a score without a path", {}, VoiceQuality{92.9, 4.4}, "MOS 4.40 (R 92.9)"},
    };
    for (const auto& c : cases) {
        TargetVerdict v;
        v.path = path_verdict(path_of(c.hops), 10.0);
        v.mos = c.mos;
        const std::vector<std::string> lines = verdict_summary(v);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines[0], c.line) << c.what;
    }
}

} // namespace
} // namespace corvane
