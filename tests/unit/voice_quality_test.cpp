#include "core/analysis/voice_quality.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VoiceQuality, EModelKnownValues) {
    struct Case {
        const char* what;
        double avg, jitter, loss;
        double r, mos, tolerance;
    };
    const Case cases[] = {
        {"clean LAN at 1 ms", 1, 0, 0, 92.925, 4.40, 0.005},
        {"5 % loss at 40 ms", 40, 0, 5, 79.45, 4.00, 0.005},
        {"30 % loss at 1 ms", 1, 0, 30, 17.925, 1.19, 0.005},
        // Past 160 ms of effective delay every 10 ms costs a point.
        {"long delay", 290, 0, 0, 75.2, 3.83, 0.005},
        // Jitter counts twice: 100 + 2 * 50 + 10 = 210 ms.
        {"jitter past the knee", 100, 50, 0, 84.2, 4.17, 0.005},
        {"all lost", 1, 0, 100, 0.0, 1.0, 1e-9},
        {"R below 0 clamps", 2000, 100, 50, 0.0, 1.0, 1e-9},
        // R 2.925: the cubic alone gives 0.989, shown as "0.99".
        {"36 % loss at 1 ms", 1, 0, 36, 2.925, 1.0, 1e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VoiceQuality q = e_model(c.avg, c.jitter, c.loss);
        EXPECT_NEAR(q.r_factor, c.r, 1e-9);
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
    EXPECT_EQ(format_mos(e_model(1, 0, 36).mos), "1.00");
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
    EXPECT_NEAR(lossy->mos, e_model(1, 0, 30).mos, 1e-9);
}

} // namespace
} // namespace corvane
