// The configurator's ip dialect for real, inside a network namespace made by the test: a veth
// pair with documentation addresses, and the configurator's commands run in that namespace.
#include "core/netconfig/net_configurator.h"
#include "core/platform/utf8.h"
#include "support/posix/netns_runner.h"
#include "support/posix/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace corvane {
namespace {

using test::NetnsRunner;
using test::shell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class IpConfigurator : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEED_NETNS();
        // The && chain stops at the first failing step, so rc is 0 only if the whole setup worked.
        // va has to be up before a route through it can be added.
        const auto r = shell("ip netns add " + ns + " && ip -n " + ns + " link add name va type veth peer name vb" +
                             " && ip -n " + ns + " addr add 192.0.2.2/24 dev va && ip -n " + ns +
                             " link set va up && ip -n " + ns + " link set vb up");
        ASSERT_EQ(r.rc, 0) << r.output;
    }
    void TearDown() override { shell("ip netns del " + ns); }

    int index_of(const std::string& dev) {
        // Runs through ip netns exec because that mounts a sysfs matching the namespace; the
        // host's /sys would not show these devices. stoi stops at the trailing newline and throws
        // if the output does not begin with a number.
        const auto in = shell("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/ifindex");
        return std::stoi(in.output);
    }

    // The process id keeps parallel test processes apart. ns and statuses must stay declared
    // before cfg, whose initializer uses both.
    const std::string ns = "corvane_cfg_" + std::to_string(getpid());
    std::vector<std::string> statuses;
    WinNetConfigurator cfg{[this](const std::string& s) { statuses.push_back(s); },
                           std::make_shared<NetnsRunner>(ns), linux_net_dialect()};
};

TEST_F(IpConfigurator, ListsInterfacesAndFindsIndexes) {
    const int va = index_of("va"), vb = index_of("vb");
    const auto list = cfg.list_interfaces();
    EXPECT_THAT(list, Contains(InterfaceEntry{1, "lo"}));
    EXPECT_THAT(list, Contains(InterfaceEntry{va, "va"}));
    EXPECT_THAT(list, Contains(InterfaceEntry{vb, "vb"}));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(cfg.find_ifindex("VA"), va);
    EXPECT_EQ(cfg.find_ifindex("nosuch"), std::nullopt);
    EXPECT_TRUE(statuses.empty());
}

TEST_F(IpConfigurator, AddsAnAddressOnceAndReportsFailures) {
    EXPECT_TRUE(cfg.interface_has_ip("va", "192.0.2.2"));
    EXPECT_FALSE(cfg.interface_has_ip("va", "192.0.2.20")); // 192.0.2.2 stands inside it; still missing
    EXPECT_TRUE(cfg.ensure_ip_on_interface("va", "192.0.2.20", "255.255.255.0"));
    EXPECT_THAT(shell("ip -n " + ns + " -o -4 addr show dev va").output, HasSubstr("inet 192.0.2.20/24 "));
    EXPECT_TRUE(cfg.ensure_ip_on_interface("va", "192.0.2.20", "255.255.255.0"));

    // Running the same doomed command by hand captures ip's wording, so the expected message does
    // not depend on the installed version.
    const std::string ip_says = shell("ip -n " + ns + " addr add 192.0.2.30/24 dev nosuch").output;
    ASSERT_FALSE(ip_says.empty());
    EXPECT_FALSE(cfg.ensure_ip_on_interface("nosuch", "192.0.2.30", "255.255.255.0"));
    EXPECT_FALSE(cfg.ensure_ip_on_interface("vb", "192.0.2.31", "255.0.255.0"));
    EXPECT_FALSE(cfg.interface_has_ip("vb", "192.0.2.31"));
    EXPECT_THAT(statuses, ElementsAre("Added IP 192.0.2.20/255.255.255.0 to 'va'.",
                                      "IP 192.0.2.20 already present on 'va'.",
                                      "Failed to add IP 192.0.2.30 on 'nosuch': " + strip(ip_says),
                                      "Failed to add IP 192.0.2.31 on 'vb': invalid netmask: 255.0.255.0"));
}

TEST_F(IpConfigurator, AddsAHostRouteOnceAndReportsIpsOwnMessage) {
    const int va = index_of("va");
    const std::string n = std::to_string(va);
    EXPECT_FALSE(cfg.route_exists_for_host("203.0.113.7", "192.0.2.1", va));
    EXPECT_TRUE(cfg.ensure_host_route("203.0.113.7", "192.0.2.1", va));
    EXPECT_THAT(shell("ip -n " + ns + " -4 route show").output, HasSubstr("203.0.113.7 via 192.0.2.1 dev va"));
    EXPECT_TRUE(cfg.route_exists_for_host("203.0.113.7", "192.0.2.1", va));
    // Same host and interface but another gateway, so it does not count as the existing route.
    EXPECT_FALSE(cfg.route_exists_for_host("203.0.113.7", "192.0.2.3", va));
    EXPECT_TRUE(cfg.ensure_host_route("203.0.113.7", "192.0.2.1", va));

    // A gateway that is not on the link: ip refuses, and its own words end the line.
    EXPECT_FALSE(cfg.ensure_host_route("203.0.113.8", "198.51.100.1", va));
    const std::string ip_says = shell("ip -n " + ns + " route add 203.0.113.8/32 via 198.51.100.1 dev va").output;
    ASSERT_FALSE(ip_says.empty());
    EXPECT_THAT(statuses, ElementsAre("Added persistent route 203.0.113.7 -> 192.0.2.1 (IF " + n + ").",
                                      "Route for 203.0.113.7 via 192.0.2.1 (if " + n + ") already exists.",
                                      "Failed to add route for 203.0.113.8: " + strip(ip_says)));
}

} // namespace
} // namespace corvane
