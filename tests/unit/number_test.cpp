#include "core/probing/number.h"
#include "core/probing/window_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(NumberRendering, OneDecimalRoundingStartsFromTheExactBinaryValue) {
    struct Case {
        double in;
        double out;
    } cases[] = {
        {19.0 + (20.0 - 19.0) * (19.0 * 0.95 - 18.0), 19.1}, // a computed 19.05, stored above the tie
        {57.0 + (58.0 - 57.0) * (59.0 * 0.95 - 56.0), 57.0}, // a computed 57.05, stored below it
        {0.25, 0.2},
        {0.35, 0.3}, // 0.35 is stored below the tie
        {9.999999999999998, 10.0},
        {12.0, 12.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(round1(c.in), c.out) << format_plain(c.in);
    EXPECT_TRUE(is_integer(round1(Num{std::int64_t{21}})));
    EXPECT_FALSE(is_integer(round1(Num{21.04})));
}

// The rounding must give what its printed form reads back as, near ties and far from them: the
// values a window gives (sums over counts, interpolated percentiles) and doubles one step off a tie.
TEST(NumberRendering, OneDecimalRoundingIsWhatItsTextReadsBack) {
    std::vector<double> values{-0.04, -0.05, -0.15, 0.05, 1e6 - 0.05, 1e6 + 0.05, 123456.75, 5e15 + 0.5};
    for (std::int64_t sum = -50; sum < 3000; sum += 7)
        for (std::int64_t count = 1; count <= 60; ++count)
            values.push_back(static_cast<double>(sum) / static_cast<double>(count));
    for (int lo = 0; lo < 200; ++lo)
        for (int tenth = 0; tenth < 20; ++tenth) {
            const double tie = lo + tenth * 0.05;
            values.push_back(tie);
            values.push_back(std::nextafter(tie, 0.0));
            values.push_back(std::nextafter(tie, 1e9));
            values.push_back(lo + (lo + 1.0 - lo) * (tenth * 0.95 / 19.0));
        }
    for (const double x : values) {
        const std::string text = format_fixed1(x);
        EXPECT_EQ(round1(x), std::strtod(text.c_str(), nullptr)) << format_plain(x) << " printed " << text;
        EXPECT_EQ(std::signbit(round1(x)), text[0] == '-') << text;
    }
}

TEST(NumberRendering, FixedAndPlainForms) {
    EXPECT_EQ(format_fixed1(9.999999999999998), "10.0");
    EXPECT_EQ(format_fixed1(0.0), "0.0");
    EXPECT_EQ(format_fixed1(100.0), "100.0");
    EXPECT_EQ(format_fixed1(57.05), "57.0");
    EXPECT_EQ(format_plain(Num{std::int64_t{21}}), "21");
    EXPECT_EQ(format_plain(Num{23.0}), "23.0");
    EXPECT_EQ(format_plain(Num{20.5}), "20.5");
    EXPECT_EQ(format_plain(9.999999999999998), "9.999999999999998");
    EXPECT_EQ(format_plain(1.6666666666666718), "1.6666666666666718");
    EXPECT_EQ(format_plain(std::optional<Num>{}), "None");
    EXPECT_EQ(format_plain(std::optional<double>{}), "None");
    EXPECT_EQ(format_plain(0.1), "0.1");
}

TEST(NumberRendering, MeanKeepsIntegersWhenTheSumDivides) {
    EXPECT_EQ(mean_of_ms({10, 20}), Num{std::int64_t{15}});
    EXPECT_EQ(mean_of_ms({10, 11}), Num{10.5});
    std::vector<std::int64_t> v(20, 10);
    v.push_back(11);
    const Num m = round1(mean_of_ms(v));
    ASSERT_FALSE(is_integer(m));
    EXPECT_EQ(format_plain(m), "10.0");
}

} // namespace
} // namespace corvane
