// The sequence numbers of one ICMP socket: in turn, and none again within the rest time.
#include "core/platform/icmp_sequence.h"

#include <gtest/gtest.h>

#include <set>

using namespace corvane;
using namespace std::chrono_literals;

TEST(IcmpSequences, NoNumberIsUsedAgainWithinTheRestTime) {
    IcmpSequences seqs(10s);
    const auto t0 = IcmpSequences::Clock::time_point{} + 1h;
    // Every number once, a microsecond apart: 65536 distinct numbers.
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 65536; ++i) {
        const auto seq = seqs.take(t0 + i * 1us);
        ASSERT_TRUE(seq) << i;
        ASSERT_TRUE(seen.insert(*seq).second) << "number " << *seq << " used twice";
    }
    // The first of them again: refused until ten seconds after its use, at any rate of asking.
    for (auto at : {t0 + 66ms, t0 + 5s, t0 + 10s - 1ns})
        EXPECT_FALSE(seqs.take(at)) << (at - t0).count();
    const auto again = seqs.take(t0 + 10s);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 1);
    // The next one was used a microsecond later.
    EXPECT_FALSE(seqs.take(t0 + 10s));
    EXPECT_EQ(seqs.take(t0 + 10s + 1us), std::uint16_t{2});
}

TEST(IcmpSequences, ARareSenderGoesRoundInTurn) {
    IcmpSequences seqs(10s);
    auto at = IcmpSequences::Clock::time_point{} + 1h;
    std::uint16_t expected = 1;
    for (int i = 0; i < 70000; ++i, at += 1ms, ++expected) {
        const auto seq = seqs.take(at);
        ASSERT_TRUE(seq) << i;
        ASSERT_EQ(*seq, expected) << i;
    }
}
