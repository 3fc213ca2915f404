#include "core/analysis/voice_quality.h"
#include "core/probing/sample_window.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VoiceQuality, EModelKnownValues) {
    struct Case {
        const char* what;
        double avg, jitter, loss, burst;
        double r, mos, tolerance;
    };
    // R and MOS worked out by hand from G.107: Id from the effective latency, Ie-eff = 95 P /
    // (P / BurstR + 25.1) for P % loss.
    const Case cases[] = {
        {"clean LAN at 1 ms", 1, 0, 0, 1, 92.925, 4.40, 0.005},
        // Id 1.25, Ie-eff 475 / 30.1 = 15.781.
        {"5 % loss at 40 ms", 40, 0, 5, 1, 76.169269103, 3.87, 0.005},
        // Ie-eff 2850 / 55.1 = 51.724.
        {"30 % loss at 1 ms", 1, 0, 30, 1, 41.200862069, 2.12, 0.005},
        // Bursts of five in fifty rounds: p 1/45, q 1/5, BurstR 4.5; Ie-eff 950 / 27.322 = 34.770.
        {"10 % loss in bursts", 1, 0, 10, 4.5, 58.154768198, 3.00, 0.005},
        // Loss more even than at random counts as random: Ie-eff 950 / 35.1 = 27.066.
        {"10 % loss spread evenly", 1, 0, 10, 0.9, 65.859472934, 3.40, 0.005},
        // Past 160 ms of effective delay every 10 ms costs a point.
        {"long delay", 290, 0, 0, 1, 75.2, 3.83, 0.005},
        // Jitter counts twice: 100 + 2 * 50 + 10 = 210 ms.
        {"jitter past the knee", 100, 50, 0, 1, 84.2, 4.17, 0.005},
        {"all lost", 1, 0, 100, 1, 0.0, 1.0, 1e-9},
        {"R below 0 clamps", 2000, 100, 50, 1, 0.0, 1.0, 1e-9},
        // R 3.0: the cubic alone gives 0.989, shown as "0.99".
        {"a second of delay", 1012, 0, 0, 1, 3.0, 1.0, 1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VoiceQuality q = e_model(c.avg, c.jitter, c.loss, c.burst);
        EXPECT_NEAR(q.r_factor, c.r, 1e-8);
        EXPECT_NEAR(q.mos, c.mos, c.tolerance);
    }
}

TEST(VoiceQuality, ScoreStaysOnTheScale) {
    // Every loss figure a window can give, at a short and a long delay.
    for (double avg : {1.0, 200.0})
        for (int tenth = 0; tenth <= 1000; ++tenth) {
            const VoiceQuality q = e_model(avg, 0, tenth / 10.0);
            ASSERT_GE(q.mos, 1.0) << avg << " ms, " << tenth / 10.0 << " %";
            ASSERT_LE(q.mos, 4.5) << avg << " ms, " << tenth / 10.0 << " %";
        }
    EXPECT_EQ(format_mos(e_model(1012, 0, 0).mos), "1.00");
}

TEST(VoiceQuality, FromWindowFigures) {
    // No sample: no score, rather than a perfect one.
    EXPECT_FALSE(voice_quality(ProbeStats{}).has_value());

    const auto lan = voice_quality(test::window_stats(0, std::vector<std::int64_t>(20, 1)));
    ASSERT_TRUE(lan);
    EXPECT_EQ(format_mos(lan->mos), "4.40");
    EXPECT_EQ(format_r_factor(lan->r_factor), "92.9");

    // Replies 1, 21, 1, 21 ...: average 11, jitter 20.
    std::vector<std::int64_t> wobbly;
    for (int i = 0; i < 20; ++i)
        wobbly.push_back(i % 2 ? 21 : 1);
    const auto jittery = voice_quality(test::window_stats(0, wobbly));
    ASSERT_TRUE(jittery);
    EXPECT_NEAR(jittery->r_factor, e_model(11, 20, 0).r_factor, 1e-9);

    // Every round lost: no reply time, the loss alone sets the score.
    const auto dead = voice_quality(test::loss_stats(10, 10));
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->r_factor, 0.0);
    EXPECT_EQ(format_mos(dead->mos), "1.00");

    const auto lossy = voice_quality(test::loss_stats(6, 20, 1));
    ASSERT_TRUE(lossy);
    // Six lost rounds in one run, then answers: q 1/6, p 0, BurstR 6.
    EXPECT_NEAR(lossy->mos, e_model(1, 0, 30, 6).mos, 1e-9);
}

// Ten per cent of a hundred rounds lost, as a window holds them: in bursts of five, one in ten,
// and at random (a fixed pseudo-random sequence).
std::deque<ProbeSample> rounds(const std::vector<bool>& lost) {
    std::deque<ProbeSample> w;
    for (bool l : lost)
        w.emplace_back(!l, l ? std::nullopt : std::optional<std::int64_t>(1));
    return w;
}

TEST(VoiceQuality, BurstsScoreBelowSpreadLossAtTheSameWindowLoss) {
    std::vector<bool> bursts(100, false), even(100, false), random(100, false);
    for (int i = 0; i < 100; ++i) {
        bursts[i] = i % 50 < 5;
        even[i] = i % 10 == 9;
    }
    unsigned seed = 12345;
    for (int placed = 0; placed < 10;) {
        seed = seed * 1103515245u + 12345u;
        const unsigned at = (seed >> 16) % 100;
        if (!random[at]) {
            random[at] = true;
            ++placed;
        }
    }
    const ProbeStats b = compute_stats(rounds(bursts), 100, 90), e = compute_stats(rounds(even), 100, 90),
                     r = compute_stats(rounds(random), 100, 90);
    ASSERT_DOUBLE_EQ(b.win_loss, e.win_loss);
    ASSERT_DOUBLE_EQ(r.win_loss, e.win_loss);
    // Two bursts: one of 89 answered rounds with a successor is followed by a lost one (p), one of
    // 5 lost rounds by an answered one (q).
    EXPECT_NEAR(*b.burst_ratio, 1.0 / (1.0 / 89 + 0.2), 1e-9);
    const double mos_bursts = voice_quality(b)->mos, mos_even = voice_quality(e)->mos,
                 mos_random = voice_quality(r)->mos;
    EXPECT_LE(mos_bursts, mos_even - 0.15) << mos_bursts << " against " << mos_even;
    EXPECT_NEAR(mos_random, e_model(1, 0, 10).mos, 0.05);

    // The pairs kept round by round by a monitor's window are the ones counted afresh.
    SampleWindow ring(30, false);
    std::deque<ProbeSample> last;
    for (const ProbeSample& s : rounds(bursts)) {
        ring.push(s);
        last.push_back(s);
        if (last.size() > 30)
            last.pop_front();
        ASSERT_EQ(ring.figures(), window_figures(last));
    }
}

} // namespace
} // namespace corvane
