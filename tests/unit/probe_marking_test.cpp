// "Mark probes" in each ping dialect: iputils ping takes -Q with the TOS byte before the address;
// Windows' ping cannot, and says so.
#include "core/probing/tool_dialect.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ProbeMarking, LinuxPingTakesTheTosByteBeforeTheAddress) {
    const std::string source = "192.0.2.2";
    Argv argv = linux_dialect().ping_command("203.0.113.10", 1000, &source);
    EXPECT_FALSE(linux_dialect().mark_ping(argv, 46 << 2));
    EXPECT_EQ(argv, (Argv{"ping", "-n", "-c", "1", "-W", "1.0", "-I", "192.0.2.2", "-Q", "184", "203.0.113.10"}));
}

TEST(ProbeMarking, WindowsPingSaysItCannot) {
    Argv argv = windows_dialect().ping_command("203.0.113.10", 1000, nullptr);
    const Argv before = argv;
    const auto why = windows_dialect().mark_ping(argv, 46 << 2);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("policy-based QoS"), std::string::npos) << *why;
    EXPECT_EQ(argv, before);
}

} // namespace
} // namespace corvane
