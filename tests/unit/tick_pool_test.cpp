// The tick's pool: every item runs once, whatever the helpers; small runs stay on the caller; an
// item's exception reaches the caller and the pool goes on working after it.
#include "core/session/tick_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(TickPool, EveryItemRunsOnceAndSmallRunsStayOnTheCaller) {
    const struct {
        int helpers;
        std::size_t n;
    } cases[] = {{0, 1000}, {3, 0}, {3, 1}, {3, TickPool::SHARED_FROM - 1}, {1, TickPool::SHARED_FROM}, {3, 5000}};
    for (const auto& c : cases) {
        TickPool pool(c.helpers);
        for (int round = 0; round < 3; ++round) {
            const auto runs = std::make_unique<std::atomic<int>[]>(c.n + 1);
            std::atomic<int> elsewhere{0};
            const auto caller = std::this_thread::get_id();
            pool.for_each(c.n, [&](std::size_t i) {
                runs[i].fetch_add(1);
                if (std::this_thread::get_id() != caller)
                    elsewhere.fetch_add(1);
            });
            for (std::size_t i = 0; i < c.n; ++i)
                ASSERT_EQ(runs[i].load(), 1) << c.helpers << " helpers, " << c.n << " items: item " << i;
            if (c.helpers == 0 || c.n < TickPool::SHARED_FROM) {
                EXPECT_EQ(elsewhere.load(), 0) << c.helpers << " helpers, " << c.n << " items";
            }
        }
    }
}

TEST(TickPool, AnItemsExceptionReachesTheCallerAndThePoolGoesOn) {
    for (const int helpers : {0, 3}) {
        TickPool pool(helpers);
        EXPECT_THROW(pool.for_each(1000,
                                   [](std::size_t i) {
                                       if (i == 700)
                                           throw std::runtime_error("item failed");
                                   }),
                     std::runtime_error);
        std::atomic<std::size_t> ran{0};
        pool.for_each(1000, [&](std::size_t) { ran.fetch_add(1); });
        EXPECT_EQ(ran.load(), 1000u) << helpers;
    }
}

// Jobs back to back, each over before a helper may have woken for it.
TEST(TickPool, ShortJobsBackToBack) {
    TickPool pool(3);
    std::vector<int> items(TickPool::SHARED_FROM);
    for (int job = 0; job < 3000; ++job) {
        pool.for_each(items.size(), [&](std::size_t i) { items[i] += 1; });
        ASSERT_EQ(items.front(), job + 1);
        ASSERT_EQ(items.back(), job + 1);
    }
}

} // namespace
} // namespace corvane
