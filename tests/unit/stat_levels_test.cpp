#include "core/analysis/stat_levels.h"
#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::loss_stats;

TEST(StatLevels, LossAgainstTheThreshold) {
    struct Case {
        ProbeStats st;
        double threshold;
        Level level;
    };
    const Case cases[] = {
        {ProbeStats{}, 10.0, Level::none},                                              // empty window
        {loss_stats(0, 60), 10.0, Level::good}, {loss_stats(2, 60), 10.0, Level::good}, // 3.3 %
        {loss_stats(3, 60), 10.0, Level::warn}, // 5.0 %: half the threshold
        {loss_stats(6, 60), 10.0, Level::warn}, // 9.999999999999998 %: printed 10.0, yet no breach
        {loss_stats(7, 60), 10.0, Level::bad},  {loss_stats(60, 60), 10.0, Level::bad},
        {loss_stats(0, 60), 0.0, Level::bad}, // a threshold of 0 breaches always
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(loss_level(cases[i].st, cases[i].threshold), cases[i].level) << i;
}

TEST(StatLevels, P95AgainstFixedSteps) {
    ProbeStats st;
    EXPECT_EQ(p95_level(st), Level::none);
    for (auto [p95, level] : {std::pair{0.0, Level::good},
                              {99.9, Level::good},
                              {100.0, Level::warn},
                              {249.9, Level::warn},
                              {250.0, Level::bad},
                              {900.0, Level::bad}}) {
        st.p95_rtt = p95;
        EXPECT_EQ(p95_level(st), level) << p95;
    }
}

} // namespace
} // namespace corvane
