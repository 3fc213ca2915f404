// Applying the network profiles for real: the ip dialect's configurator, its commands run inside a
// network namespace made by the test, puts the Voice address onto the namespace's interface.
#include "core/netconfig/network_apply.h"
#include "support/posix/netns_runner.h"
#include "support/posix/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace corvane {
namespace {

using test::shell;
using ::testing::HasSubstr;
using ::testing::Not;

class NetworkApplyNetns : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEED_NETNS();
        // The veth pair gives the namespace two interfaces of its own, so the configurator has a
        // real link to act on and va serves as a control for vb. The && chain stops at the first
        // failing command, and r.rc then reports it.
        const auto r = shell("ip netns add " + ns + " && ip -n " + ns + " link add name va type veth peer name vb" +
                             " && ip -n " + ns + " link set va up && ip -n " + ns + " link set vb up");
        ASSERT_EQ(r.rc, 0) << r.output;
        made_ = true;
    }
    void TearDown() override {
        if (made_)
            shell("ip netns del " + ns);
    }

    // The pid keeps test processes running side by side apart. This member must stay above cfg,
    // whose initialiser reads it: members are initialised in declaration order.
    const std::string ns = "corvane_apply_" + std::to_string(getpid());
    bool made_ = false;
    std::vector<std::string> statuses;
    WinNetConfigurator cfg{[this](const std::string& s) { statuses.push_back(s); },
                           std::make_shared<test::NetnsRunner>(ns), linux_net_dialect()};
};

TEST_F(NetworkApplyNetns, ApplyPutsTheVoiceAddressOnTheInterfaceOnce) {
    AppSettings s;
    s.voice_local_ip = "192.0.2.10";
    s.voice_netmask = "255.255.255.0";
    s.voice_gateway = "192.0.2.1";
    s.voice_interface = "vb";
    s.internet_local_ip = "198.51.100.10";
    // No interface of this name is created, so the Internet profile must fail while the Voice
    // address still arrives.
    s.internet_interface = "no-such-if";

    const ApplyOutcome first = apply_networks(cfg, s);
    EXPECT_EQ(first.errors, (std::vector<std::string>{"Internet: failed to add IP 198.51.100.10 on no-such-if."}));
    EXPECT_THAT(shell("ip -n " + ns + " -4 addr show dev vb").output, HasSubstr("inet 192.0.2.10/24"));
    EXPECT_THAT(shell("ip -n " + ns + " -4 addr show dev va").output, Not(HasSubstr("192.0.2.10")));
    EXPECT_THAT(statuses, ::testing::Contains("Voice: IP ensured on vb."));

    // A second application finds the address and adds nothing.
    s.internet_local_ip.clear();
    // Emptied so that front() below is the first message of the second run.
    statuses.clear();
    const ApplyOutcome again = apply_networks(cfg, s);
    EXPECT_FALSE(again.failed) << again.text;
    EXPECT_EQ(statuses.front(), "IP 192.0.2.10 already present on 'vb'.");
}

// The Voice profile's IPv6 part: its address with the prefix length and the default route through
// a link-local gateway appear on the interface; a second application adds nothing; the removals
// take both away again.
TEST_F(NetworkApplyNetns, ApplyPutsTheIpv6AddressAndDefaultRouteOnTheInterface) {
    AppSettings s;
    s.voice_local_ip6 = "2001:DB8:1::10/64";
    s.voice_gateway6 = "fe80::1";
    s.voice_interface = "vb";
    const auto addresses = [&] { return shell("ip -n " + ns + " -6 addr show dev vb").output; };
    const auto defaults = [&] { return shell("ip -n " + ns + " -6 route show default").output; };

    const ApplyOutcome first = apply_networks(cfg, s);
    EXPECT_FALSE(first.failed) << first.text;
    EXPECT_THAT(addresses(), HasSubstr("inet6 2001:db8:1::10/64 scope global"));
    EXPECT_THAT(shell("ip -n " + ns + " -6 addr show dev va").output, Not(HasSubstr("2001:db8:1::10")));
    EXPECT_THAT(defaults(), HasSubstr("default via fe80::1 dev vb"));
    EXPECT_THAT(statuses, ::testing::Contains("Voice: IPv6 address ensured on vb."));

    statuses.clear();
    const ApplyOutcome again = apply_networks(cfg, s);
    EXPECT_FALSE(again.failed) << again.text;
    EXPECT_THAT(statuses, ::testing::ElementsAre("Voice: no IP provided; skipping.",
                                                 "IPv6 2001:db8:1::10 already present on 'vb'.",
                                                 "Voice: IPv6 address ensured on vb.",
                                                 "IPv6 route ::/0 via fe80::1 on 'vb' already exists.",
                                                 "Internet: no IP provided; skipping."));

    EXPECT_TRUE(cfg.remove_default_route6("fe80::1", "vb"));
    EXPECT_TRUE(cfg.remove_ip6_from_interface("vb", "2001:db8:1::10", 64));
    EXPECT_THAT(addresses(), Not(HasSubstr("2001:db8:1::10")));
    EXPECT_THAT(defaults(), Not(HasSubstr("fe80::1")));
    // Removing what is not there fails with the tool's own words.
    EXPECT_FALSE(cfg.remove_ip6_from_interface("vb", "2001:db8:1::10", 64));
    EXPECT_THAT(statuses.back(), HasSubstr("Failed to remove IPv6 2001:db8:1::10/64 from 'vb': "));
}

} // namespace
} // namespace corvane
