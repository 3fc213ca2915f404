/*
 * Checks the figures drawn from a window of probe rounds: average, 95th percentile, jitter and
 * loss, and their text forms. Most tests build a deque of samples by hand, pass it to
 * compute_stats with the running sent and received totals, and compare the result as a number or
 * as formatted text. The totals are separate arguments, so a test can make them disagree with the
 * window. The SampleWindow test instead pushes the same rounds into the window class and a plain
 * deque, and expects equal contents and figures after each push.
 */
#include "core/probing/sample_window.h"
#include "core/probing/stats_text.h"
#include "core/probing/window_stats.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::deque<ProbeSample> replies(std::initializer_list<std::int64_t> rtts) {
    std::deque<ProbeSample> w;
    for (auto r : rtts)
        w.push_back({true, r, {}});
    return w;
}

// Both ends are included, so range(1, 20) holds 20 replies.
std::deque<ProbeSample> range(std::int64_t from, std::int64_t to) {
    std::deque<ProbeSample> w;
    for (auto r = from; r <= to; ++r)
        w.push_back({true, r, {}});
    return w;
}

// The percentile is interpolated between sorted neighbours: for 10, 11, 13 the rank is 0.95 * 2 =
// 1.9, giving 11 + 0.9 * 2 = 12.8. The ranges 1-20 and 1-60 work out to 19.05 and 57.05 yet print
// as 19.1 and 57.0, since a double holds neither value exactly.
TEST(WindowStats, TimeFiguresKeepIntegerOrReal) {
    struct Case {
        std::deque<ProbeSample> window;
        std::string avg, p95, jitter; // plain form, "None" when absent
    } cases[] = {
        {{}, "None", "None", "None"},
        {replies({12}), "12", "12.0", "None"},
        {replies({10, 20}), "15", "19.5", "10"},
        {replies({10, 11, 13}), "11.3", "12.8", "1.5"},
        {replies({30, 10, 20}), "20", "29.0", "15"}, // jitter in window order, not sorted
        {range(1, 20), "10.5", "19.1", "1"},
        {range(1, 60), "30.5", "57.0", "1"},
    };
    for (const auto& c : cases) {
        const ProbeStats st = compute_stats(c.window, 0, 0);
        EXPECT_EQ(format_plain(st.avg_rtt), c.avg);
        EXPECT_EQ(format_plain(st.p95_rtt), c.p95);
        EXPECT_EQ(format_plain(st.jitter), c.jitter);
    }
    // Equal replies must give a whole-number type, not just a whole value. One reply of 11 makes
    // the mean 211 / 21, which still prints as 10.0 but is no longer an integer.
    std::deque<ProbeSample> ten(21, ProbeSample{true, 10, {}});
    ProbeStats st = compute_stats(ten, 21, 21);
    EXPECT_TRUE(is_integer(*st.avg_rtt));
    EXPECT_TRUE(is_integer(*st.jitter));
    EXPECT_EQ(format_plain(st.jitter), "0");
    ten.back().rtt = 11;
    st = compute_stats(ten, 21, 21);
    EXPECT_FALSE(is_integer(*st.avg_rtt));
    EXPECT_EQ(format_plain(st.avg_rtt), "10.0");
}

TEST(WindowStats, LossIsComputedInTheSpecifiedOrder) {
    // The first `ok` rounds are answered in 5 ms, the rest are failures without a time.
    auto window_with = [](int ok, int total) {
        std::deque<ProbeSample> w;
        for (int i = 0; i < total; ++i)
            w.push_back({i < ok, i < ok ? std::optional<std::int64_t>(5) : std::nullopt, {}});
        return w;
    };
    // Exact equality pins the order of operations: 100 * (1 - 9.0 / 10) gives 9.999999999999998,
    // while 100 * 1 / 10 would give exactly 10. The difference decides a comparison with a limit
    // of 10, though the text reads 10.0 either way.
    EXPECT_EQ(compute_stats(window_with(9, 10), 10, 9).win_loss, 9.999999999999998);
    EXPECT_EQ(compute_stats(window_with(54, 60), 60, 54).win_loss, 9.999999999999998);
    EXPECT_EQ(compute_stats(window_with(57, 60), 60, 57).win_loss, 5.000000000000004);
    EXPECT_EQ(compute_stats(window_with(59, 60), 60, 59).loss_total, 1.6666666666666718);
    EXPECT_LT(compute_stats(window_with(9, 10), 10, 9).win_loss, 10.0);
    EXPECT_EQ(format_fixed1(compute_stats(window_with(9, 10), 10, 9).win_loss), "10.0");

    const ProbeStats lost = compute_stats(window_with(0, 4), 4, 0);
    EXPECT_EQ(lost.win_loss, 100.0);
    EXPECT_FALSE(lost.avg_rtt || lost.p95_rtt || lost.jitter);
}

TEST(WindowStats, FreshMonitorAndOutstandingProbe) {
    ProbeStats st = compute_stats(std::deque<ProbeSample>{}, 0, 0);
    EXPECT_EQ(st.win_sent, 0);
    EXPECT_EQ(st.win_loss, 0.0);
    EXPECT_EQ(st.loss_total, 0.0);
    // The totals already count the probe, the window does not, so total loss reads 100 with no
    // rounds in the window.
    st = compute_stats(std::deque<ProbeSample>{}, 1, 0); // first probe still out
    EXPECT_EQ(st.sent_total, 1);
    EXPECT_EQ(st.loss_total, 100.0);
    EXPECT_EQ(st.win_sent, 0);
}

TEST(WindowStats, FailedSamplesAndRepliesWithoutTimeDropOut) {
    std::deque<ProbeSample> w = {
        {true, 10, {}}, {false, std::nullopt, {}}, {true, std::nullopt, {}}, {true, 30, {}}};
    // The untimed reply still counts as received, so one round of four is lost; the average uses
    // only 10 and 30.
    const ProbeStats st = compute_stats(w, 4, 3);
    EXPECT_EQ(st.win_loss, 25.0);
    EXPECT_EQ(format_plain(st.jitter), "20"); // the difference spans the gaps
    EXPECT_EQ(format_plain(st.avg_rtt), "20");
}

// Rounds without a reply while this machine dropped replies are counted apart, not as loss.
TEST(WindowStats, OverloadedRoundsAreNoLoss) {
    ProbeSample overloaded{false, std::nullopt, {}};
    overloaded.overload = true;
    ProbeSample answered_anyway{true, 7, {}};
    answered_anyway.overload = true; // a reply wins: nothing to put aside
    struct Case {
        std::deque<ProbeSample> window;
        std::int64_t sent, recv, overloaded_total;
        double win_loss, loss_total;
        std::int64_t win_overload;
    } cases[] = {
        {{overloaded, {true, 5, {}}, {false, std::nullopt, {}}}, 10, 6, 2, 50.0, 25.0, 1},
        {{overloaded, overloaded}, 2, 0, 2, 0.0, 0.0, 2},
        {{answered_anyway, {false, std::nullopt, {}}}, 2, 1, 0, 50.0, 50.0, 0},
    };
    // Overloaded rounds leave the divisor but stay in sent_total. In the first case the window has
    // 1 loss in 3 - 1 = 2 rounds, and the totals give 2 losses in 10 - 2 = 8, or 25 %. When every
    // round is set aside, loss is 0.
    for (const auto& c : cases) {
        const ProbeStats st = compute_stats(window_figures(c.window), c.sent, c.recv, {}, c.overloaded_total);
        EXPECT_DOUBLE_EQ(st.win_loss, c.win_loss);
        EXPECT_DOUBLE_EQ(st.loss_total, c.loss_total);
        EXPECT_EQ(st.win_overload, c.win_overload);
        EXPECT_EQ(st.overload_total, c.overloaded_total);
        EXPECT_EQ(st.sent_total, c.sent);
    }
}

// The packed ring gives back what was pushed, and the same figures as the rounds read afresh,
// round after round: losses between replies, equal times, and every size of window.
// Sub-millisecond and fractional replies: the tables keep whole milliseconds (0.060 ms is 1 ms, as
// Windows prints "<1ms"), the unrounded figures keep what was measured.
TEST(WindowStats, MeasuredTimesStayUnroundedBesideTheTableFigures) {
    const std::deque<ProbeSample> lan{{true, 1, {}, false, 0.060}, {true, 1, {}, false, 0.080}},
        wan{{true, 39, {}, false, 39.93}, {true, 40, {}, false, 40.41}, {true, 39}};
    const ProbeStats a = compute_stats(lan, 2, 2), b = compute_stats(wan, 3, 3);
    EXPECT_EQ(format_plain(a.avg_rtt), "1");
    EXPECT_NEAR(*a.avg_exact_ms, 0.070, 1e-12);
    EXPECT_NEAR(*a.jitter_exact_ms, 0.020, 1e-12);
    EXPECT_EQ(format_plain(b.avg_rtt), "39.3");
    EXPECT_NEAR(*b.avg_exact_ms, (39.93 + 40.41 + 39.0) / 3, 1e-9); // a reply without a finer time counts whole
    EXPECT_NEAR(*b.jitter_exact_ms, (0.48 + 1.41) / 2, 1e-9);
    EXPECT_FALSE(compute_stats(std::deque<ProbeSample>{{false}}, 1, 0).avg_exact_ms);
}

TEST(SampleWindow, KeepsTheLastRoundsAndTheirFiguresAcrossWrapping) {
    std::vector<ProbeSample> pushed;
    // A fixed seed repeats the same rounds on every run, so a failure can be reproduced.
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t n) { return (seed = seed * 1103515245u + 12345u) / 65536u % n; };
    for (int i = 0; i < 400; ++i) {
        const bool ok = next(10) < 7;
        const bool timed = next(8) != 0;
        // The factor takes times up to 5000000035, beyond 32 bits, and so few distinct values make
        // equal neighbours common. A time is drawn independently of `ok`, so failed rounds can
        // carry one too.
        ProbeSample s{ok, timed ? std::optional<std::int64_t>(next(4) ? next(6) * 1000000007LL : 3) : std::nullopt,
                      "code" + std::to_string(i), !ok && next(3) == 0,
                      next(2) ? std::optional<double>(i + 0.25) : std::nullopt};
        s.overload = !ok && next(4) == 0;
        pushed.push_back(s);
    }
    // With 400 rounds, capacity 500 never fills, 60 wraps several times and 1 replaces its only
    // round on each push.
    for (const bool codes : {false, true})
        for (const std::size_t capacity : {0, 1, 2, 5, 60, 500}) {
            SCOPED_TRACE(capacity);
            SampleWindow w(capacity, codes);
            std::deque<ProbeSample> expected;
            for (const ProbeSample& s : pushed) {
                w.push(s);
                // A window of capacity 0 must accept pushes; only its final size is checked.
                if (capacity == 0)
                    continue;
                expected.push_back(s);
                // Without codes the window hands back empty ones, while the other fields must
                // survive.
                if (!codes)
                    expected.back().code.clear();
                if (expected.size() > capacity)
                    expected.pop_front();
                const std::deque<ProbeSample> got = w.copy();
                // Stops the test on a size mismatch, before the loop indexes both deques.
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].ok, expected[i].ok);
                    EXPECT_EQ(got[i].rtt, expected[i].rtt);
                    EXPECT_EQ(got[i].code, expected[i].code);
                    EXPECT_EQ(got[i].unsent, expected[i].unsent);
                    EXPECT_EQ(got[i].rtt_exact, expected[i].rtt_exact);
                    EXPECT_EQ(got[i].overload, expected[i].overload);
                }
                ASSERT_EQ(w.figures(), window_figures(expected));
            }
            EXPECT_EQ(w.size(), std::min<std::size_t>(capacity, pushed.size()));
        }
}

// Window cells are blank when there are no rounds, whereas the totals still print as zero.
TEST(StatsCells, TableForms) {
    StatsCells c = table_cells(compute_stats(std::deque<ProbeSample>{}, 0, 0));
    EXPECT_EQ(c.win_loss, "");
    EXPECT_EQ(c.avg_rtt, "");
    EXPECT_EQ(c.sent_total, "0");
    EXPECT_EQ(c.loss_total, "0.0");
    c = table_cells(compute_stats(std::deque<ProbeSample>{{false, std::nullopt, {}}}, 1, 0));
    EXPECT_EQ(c.win_loss, "100.0");
    EXPECT_EQ(c.loss_total, "100.0");
    c = table_cells(compute_stats(replies({10, 11, 13}), 3, 3));
    EXPECT_EQ(c.win_loss, "0.0");
    EXPECT_EQ(c.avg_rtt, "11.3");
    EXPECT_EQ(c.p95_rtt, "12.8");
    EXPECT_EQ(c.jitter, "1.5");
    EXPECT_EQ(c.sent_total, "3");
}

} // namespace
} // namespace corvane
