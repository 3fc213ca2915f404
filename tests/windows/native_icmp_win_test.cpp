// The native engine through the ICMP helper (IcmpSendEcho2Ex) against 127.0.0.1: a real reply,
// the source address, a hop monitor's samples, and addresses that cannot answer.
#include "core/platform/icmp.h"
#include "core/probing/hop_monitor.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::shared_ptr<IcmpEngine> engine() {
    IcmpOpenResult r = open_icmp_engine();
    EXPECT_TRUE(r.engine) << r.why_not;
    return r.engine;
}

TEST(NativeIcmpWin, EchoToLoopbackIsAnsweredFromAnyOrTheLoopbackSource) {
    auto e = engine();
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->path(), "IcmpSendEcho2Ex");
    for (const std::optional<std::string>& source : {std::optional<std::string>{}, std::optional<std::string>{"127.0.0.1"}}) {
        const auto ms = e->open(source)->echo("127.0.0.1", 900);
        ASSERT_TRUE(ms.has_value()) << source.value_or("no source");
        EXPECT_GE(*ms, 0.0);
        EXPECT_LT(*ms, 900.0);
    }
    // Not addresses: lost at once, nothing sent.
    EXPECT_FALSE(e->open(std::string("not an address"))->echo("127.0.0.1", 900).has_value());
    EXPECT_FALSE(e->open(std::nullopt)->echo("999.1.1.1", 900).has_value());
}

TEST(NativeIcmpWin, MonitorRecordsRoundsWithWholeMillisecondTimes) {
    auto m = HopMonitor::create(HopInfo{1, "127.0.0.1", ""}, 5, 0.2, 900, std::nullopt, system_runner(),
                                platform_dialect(), engine());
    m->sleep = [](double) {};
    m->start();
    ASSERT_TRUE(test::wait_until([&] { return m->recorded.load() >= 3; }, std::chrono::seconds(60)));
    m->running = false;
    ASSERT_TRUE(m->join(std::chrono::seconds(30)));
    EXPECT_EQ(m->recv.load(), m->sent.load());
    for (const ProbeSample& s : m->samples_copy()) {
        ASSERT_TRUE(s.rtt.has_value());
        EXPECT_GE(*s.rtt, 1); // under a millisecond reads as 1
    }
}

} // namespace
} // namespace corvane
