#include "core/probing/target_watch.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane {
namespace {

using test::FakeRunner;
using test::wait_until;

struct Route {
    std::string dest, gateway;
    int if_index;
    bool operator==(const Route&) const = default;
};

class FakeHost : public WatchHost {
public:
    AppSettings settings;
    std::map<std::string, int> interfaces;
    std::vector<Route> routes;
    std::vector<std::string> statuses;
    int lookups = 0;

    AppSettings settings_copy() const override { return settings; }
    std::optional<int> find_ifindex(const std::string& name) override {
        ++lookups;
        auto it = interfaces.find(name);
        return it == interfaces.end() ? std::nullopt : std::optional<int>(it->second);
    }
    bool ensure_host_route(const std::string& dest, const std::string& gw, int if_index) override {
        routes.push_back({dest, gw, if_index});
        return true;
    }
    void set_status(const std::string& text) override { statuses.push_back(text); }
};

std::shared_ptr<FakeRunner> path_runner() {
    return std::make_shared<FakeRunner>([](const Argv& argv) {
        if (argv[0] == "tracert")
            return CommandResult{0,
                                 "  1  <1 ms  192.0.2.1\n  2  1 ms  198.51.100.2\n  3  2 ms  203.0.113.10\n"};
        return CommandResult{0, "Reply from 192.0.2.1: bytes=32 time=3ms TTL=60\n"};
    });
}

TEST(TargetWatch, StartWithoutPathOnlyReports) {
    FakeHost host;
    TargetWatch tw("203.0.113.10", host, path_runner(), windows_dialect());
    tw.start();
    EXPECT_FALSE(tw.running);
    EXPECT_TRUE(tw.monitors.empty());
    EXPECT_EQ(host.statuses,
              std::vector<std::string>{"Please click 'Discover Path' for 203.0.113.10 before Start."});
    tw.stop(); // a new watch only clears its flag
    EXPECT_FALSE(tw.running);
    EXPECT_TRUE(tw.hops()->empty());
}

TEST(TargetWatch, NetworkResolution) {
    struct Case {
        const char* choice;
        const char* ip;
        const char* gateway;
        const char* iface;
        const char* ip6;
        NetworkRoute want;
    } cases[] = {
        {"Auto", "192.0.2.50", "192.0.2.1", "eth0", "2001:db8:1::50/64", {}},
        {"Voice", "", "192.0.2.1", "eth0", "", {}},
        {"Voice", "192.0.2.50", "", "eth0", "", {"192.0.2.50", std::nullopt, std::nullopt, std::nullopt}},
        {"Voice", "192.0.2.50", "192.0.2.1", "", "", {"192.0.2.50", std::nullopt, std::nullopt, std::nullopt}},
        {"Voice", "192.0.2.50", "192.0.2.1", "missing", "", {"192.0.2.50", "192.0.2.1", std::nullopt, std::nullopt}},
        {"Voice", "192.0.2.50", "192.0.2.1", "zero", "", {"192.0.2.50", "192.0.2.1", std::nullopt, std::nullopt}},
        {"Voice", "192.0.2.50", "192.0.2.1", "eth0", "", {"192.0.2.50", "192.0.2.1", 7, std::nullopt}},
        // The IPv6 address without its prefix length, in canonical form; alone it is a network too.
        {"Voice", "192.0.2.50", "192.0.2.1", "eth0", "2001:DB8:1:0::50/64",
         {"192.0.2.50", "192.0.2.1", 7, "2001:db8:1::50"}},
        {"Voice", "", "192.0.2.1", "eth0", "2001:db8:1::50",
         {std::nullopt, std::nullopt, std::nullopt, "2001:db8:1::50"}},
        {"Voice", "", "", "", "fe80::50/64", {}}, // no source for paths beyond the link
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.interfaces = {{"eth0", 7}, {"zero", 0}};
        host.settings.voice_local_ip = c.ip;
        host.settings.voice_gateway = c.gateway;
        host.settings.voice_interface = c.iface;
        host.settings.voice_local_ip6 = c.ip6;
        host.settings.internet_local_ip = "198.51.100.50"; // never read for Voice
        host.settings.internet_local_ip6 = "2001:db8:2::50";
        TargetWatch tw("203.0.113.10", host, path_runner(), windows_dialect());
        tw.network_choice = c.choice;
        const NetworkRoute r = tw._resolve_local_ip_and_routeinfo();
        EXPECT_EQ(r.local_ip, c.want.local_ip) << c.choice << " " << c.iface;
        EXPECT_EQ(r.gateway, c.want.gateway) << c.choice << " " << c.iface;
        EXPECT_EQ(r.if_index, c.want.if_index) << c.choice << " " << c.iface;
        EXPECT_EQ(r.local_ip6, c.want.local_ip6) << c.choice << " " << c.ip6;
    }
}

// Each hop and SIP server leaves from the network's address of its own family; without an IPv6
// address the IPv6 ones leave from the system's choice.
TEST(TargetWatch, Ipv6HopsAndServersTakeTheNetworksIpv6Source) {
    const auto runner = std::make_shared<FakeRunner>([](const Argv& argv) {
        if (argv[0] == "tracert")
            return CommandResult{0, "  1  <1 ms  2001:db8:1::1\n  2  1 ms  2001:db8:4::2\n"};
        return CommandResult{0, "Reply from 2001:db8:4::2: time=3ms\n"};
    });
    const struct {
        const char* ip6;
        const char* sip_server;
        FamilyChoice family;
        std::optional<std::string> hop_source, sip_source;
    } cases[] = {
        {"2001:db8:1::50/64", "::1", FamilyChoice::automatic, "2001:db8:1::50", "2001:db8:1::50"},
        {"2001:db8:1::50/64", "127.0.0.1", FamilyChoice::automatic, "2001:db8:1::50", "192.0.2.50"},
        {"2001:db8:1::50/64", "sip.test", FamilyChoice::v6, "2001:db8:1::50", "2001:db8:1::50"},
        {"2001:db8:1::50/64", "sip.test", FamilyChoice::automatic, "2001:db8:1::50", "192.0.2.50"},
        {"", "::1", FamilyChoice::automatic, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.settings.voice_local_ip = "192.0.2.50";
        host.settings.voice_local_ip6 = c.ip6;
        TargetWatch tw("2001:db8:4::2", host, runner, windows_dialect());
        tw.network_choice = "Voice";
        tw.family = c.family;
        tw.sip_enabled = true;
        tw.sip_server_ip = c.sip_server;
        tw.sip_ports = {9};
        tw.window = 5;
        tw.interval = 0.2;
        ASSERT_EQ(tw.discover().size(), 2u);
        tw.start();
        ASSERT_EQ(tw.monitors.size(), 2u);
        EXPECT_EQ(tw.monitors[0]->local_ip, c.hop_source) << c.ip6 << " " << c.sip_server;
        EXPECT_EQ(tw.monitors[1]->local_ip, c.hop_source) << c.ip6 << " " << c.sip_server;
        ASSERT_EQ(tw.sip_monitors.size(), 1u);
        EXPECT_EQ(tw.sip_monitors[0]->local_ip, c.sip_source) << c.ip6 << " " << c.sip_server;
        EXPECT_EQ(tw.sip_monitors[0]->family, c.family);
        tw.stop();
    }
}

TEST(TargetWatch, FullyConfiguredNetworkRoutesIpv4TargetsOnly) {
    FakeHost host;
    host.interfaces = {{"eth0", 7}};
    host.settings.internet_local_ip = "192.0.2.50";
    host.settings.internet_gateway = "192.0.2.1";
    host.settings.internet_interface = "eth0";
    auto runner = path_runner();
    TargetWatch tw("server.test", host, runner, windows_dialect());
    tw.network_choice = "Internet";
    tw.sip_enabled = true;
    tw.sip_server_ip = "127.0.0.1";
    tw.sip_ports = {9};
    tw.window = 5;
    tw.interval = 0.2;
    ASSERT_EQ(tw.discover().size(), 3u);
    EXPECT_TRUE(host.routes.empty()); // a host name gets no route
    tw.start();
    EXPECT_EQ(host.routes, (std::vector<Route>{{"127.0.0.1", "192.0.2.1", 7}}));
    ASSERT_EQ(tw.monitors.size(), 3u);
    EXPECT_EQ(tw.monitors[0]->local_ip, "192.0.2.50");
    ASSERT_EQ(tw.sip_monitors.size(), 1u);
    EXPECT_EQ(tw.sip_monitors[0]->local_ip, "192.0.2.50");
    tw.stop();
}

TEST(TargetWatch, StartBuildsMonitorsAndProbesInOrder) {
    FakeHost host;
    auto runner = path_runner();
    TargetWatch tw("203.0.113.10", host, runner, windows_dialect());
    tw.window = 3;
    tw.interval = 0.5;
    tw.sip_enabled = true;
    tw.sip_server_ip = "127.0.0.1";
    tw.sip_ports = {5060, 5061};
    tw.sip_proto = "Both";
    tw.last_analysis_text = "old";
    // Each new monitor and probe passes every hook once, before its thread starts.
    std::vector<std::string> hooked;
    tw.on_new_hop_monitor = {[&](HopMonitor& m) {
                                 EXPECT_EQ(m.sent.load(), 0);
                                 hooked.push_back(m.hop.ip);
                             },
                             [&](HopMonitor&) { hooked.push_back("second"); }};
    tw.on_new_sip_probe = {[&](SIPProbe& p) { hooked.push_back(p.proto + std::to_string(p.port)); }};
    ASSERT_EQ(tw.discover().size(), 3u);
    tw.start();
    EXPECT_EQ(hooked,
              (std::vector<std::string>{"192.0.2.1", "second", "198.51.100.2", "second", "203.0.113.10",
                                        "second", "UDP5060", "TCP5060", "UDP5061", "TCP5061"}));
    ASSERT_TRUE(tw.running);
    ASSERT_EQ(tw.monitors.size(), 3u);
    EXPECT_EQ(tw.monitors[2]->hop, (HopInfo{3, "203.0.113.10", ""}));
    EXPECT_EQ(tw.monitors[0]->window, 5);
    EXPECT_TRUE(tw.last_analysis_text.empty());
    std::vector<std::pair<int, std::string>> probes;
    for (const auto& p : tw.sip_monitors) {
        probes.emplace_back(p->port, p->proto);
        EXPECT_EQ(p->interval, 0.8); // never faster than 0.8 s
    }
    EXPECT_EQ(probes, (std::vector<std::pair<int, std::string>>{
                          {5060, "UDP"}, {5060, "TCP"}, {5061, "UDP"}, {5061, "TCP"}}));
    ASSERT_TRUE(wait_until([&] { return tw.monitors[0]->stats().win_sent >= 1; }));

    // A second start changes nothing, also with new parameters.
    const auto first = tw.monitors[0];
    tw.window = 30;
    tw.start();
    EXPECT_EQ(tw.monitors[0], first);

    // A new discovery while monitoring replaces the hops and leaves the monitors.
    tw.discover();
    EXPECT_EQ(tw.monitors[0], first);

    // Stop clears every flag before waiting, so it ends in about one pause, not one per monitor.
    const auto kept = tw.monitors;
    tw.stop();
    EXPECT_FALSE(tw.running);
    EXPECT_TRUE(tw.monitors.empty());
    EXPECT_TRUE(tw.sip_monitors.empty());
    EXPECT_EQ(tw.hops()->size(), 3u);
    for (const auto& m : kept)
        EXPECT_FALSE(m->running.load());
}

TEST(TargetWatch, RebuildReplacesOnlyTheSipProbes) {
    FakeHost host;
    TargetWatch tw("203.0.113.10", host, path_runner(), windows_dialect());
    tw.interval = 2.0;
    tw.sip_enabled = true;
    tw.sip_server_ip = "127.0.0.1";
    tw.sip_ports = {5060, 5060};
    tw.discover();
    tw.start();
    ASSERT_EQ(tw.sip_monitors.size(), 2u); // repeats are kept
    EXPECT_EQ(tw.sip_monitors[0]->interval, 2.0);
    const auto hop_monitor = tw.monitors[0];
    tw.sip_proto = "TCP";
    tw.rebuild_sip_only();
    ASSERT_EQ(tw.sip_monitors.size(), 2u);
    EXPECT_EQ(tw.sip_monitors[0]->proto, "TCP");
    EXPECT_EQ(tw.monitors[0], hop_monitor);
    tw.sip_ports.clear();
    tw.rebuild_sip_only();
    EXPECT_TRUE(tw.sip_monitors.empty());
    tw.stop();
}

// As the window's Discover runs it: the network is taken on the owning thread and the worker
// gets its own copy, so the owner may pick another network and press Start while a trace is still
// open. The trace waits on a flag so that the discovery stays open meanwhile; ThreadSanitizer (the
// TSan build of these tests) reports any access of the worker to the watch's fields.
TEST(TargetWatch, DiscoveryOnAWorkerWhileTheOwnerChangesTheNetworkAndStarts) {
    FakeHost host; // no network configured: resolving never asks for an interface
    std::atomic<bool> trace_open{true};
    auto runner = std::make_shared<FakeRunner>([&trace_open](const Argv& argv) {
        if (argv[0] == "tracert") {
            while (!trace_open)
                std::this_thread::yield();
            return CommandResult{0, "  1  <1 ms  192.0.2.1\n  2  1 ms  203.0.113.10\n"};
        }
        return CommandResult{0, "Reply from 192.0.2.1: bytes=32 time=3ms TTL=60\n"};
    });
    TargetWatch tw("203.0.113.10", host, runner, windows_dialect());
    tw.window = 5;
    tw.interval = 0.2;
    ASSERT_EQ(tw.discover().size(), 2u);

    trace_open = false;
    std::vector<HopInfo> found;
    std::thread worker([&tw, &found, network = tw.network_choice, family = tw.family] { found = tw.discover(network, family); });
    tw.network_choice = "Voice";
    tw.start();
    trace_open = true;
    worker.join();

    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(tw.hops()->size(), 2u);
    EXPECT_TRUE(tw.running);
    EXPECT_EQ(tw.monitors.size(), 2u);
    tw.stop();
}

TEST(TargetWatch, DiscoverRefusesTextThatIsNoHost) {
    FakeHost host;
    auto runner = path_runner();
    for (const char* bad : {"-w 1 203.0.113.10", "--help", "host name", ""}) {
        TargetWatch tw(bad, host, runner, windows_dialect());
        EXPECT_TRUE(tw.discover().empty()) << bad;
        EXPECT_TRUE(tw.hops()->empty());
    }
    EXPECT_TRUE(runner->calls().empty());
}

TEST(TargetWatch, AppliedPathKeepsMonitorsOfAddressesStillOnIt) {
    FakeHost host;
    TargetWatch tw("203.0.113.10", host, path_runner(), windows_dialect());
    tw.window = 5;
    tw.interval = 0.2;
    ASSERT_EQ(tw.discover().size(), 3u);
    tw.alert_hop_num = 3;
    tw.start();
    ASSERT_EQ(tw.monitors.size(), 3u);
    const auto first = tw.monitors[0], second = tw.monitors[1], last = tw.monitors[2];
    ASSERT_TRUE(wait_until([&] { return last->sent.load() >= 2; }));

    // A router replaces hop 2 and another joins before the target.
    const PathDiff diff = diff_paths(
        *tw.hops(),
        {{1, "192.0.2.1", ""}, {2, "198.51.100.6", ""}, {3, "198.51.100.10", ""}, {4, "203.0.113.10", ""}},
        tw.alert_hop_num);
    ASSERT_TRUE(diff.changed);
    tw.apply_path(diff);
    EXPECT_EQ(*tw.hops(), diff.path);
    EXPECT_EQ(tw.alert_hop_num, 4);
    EXPECT_EQ(tw.path_changes, 1);
    ASSERT_EQ(tw.monitors.size(), 4u);
    EXPECT_EQ(tw.monitors[0], first);
    EXPECT_EQ(tw.monitors[3], last); // the same monitor, its rounds kept, under its new number
    EXPECT_EQ(last->hop.hop, 4);
    EXPECT_TRUE(last->running);
    EXPECT_GE(last->sent.load(), 2);
    EXPECT_EQ(tw.monitors[1]->hop.ip, "198.51.100.6");
    EXPECT_EQ(tw.monitors[2]->hop.ip, "198.51.100.10");
    EXPECT_TRUE(wait_until([&] { return tw.monitors[1]->sent.load() >= 1; }));
    EXPECT_FALSE(second->running);
    EXPECT_TRUE(wait_until([&] { return second->finished(); }));

    // Without a change nothing moves and the count stays.
    tw.apply_path(diff_paths(*tw.hops(), *tw.hops(), tw.alert_hop_num));
    EXPECT_EQ(tw.path_changes, 1);
    EXPECT_EQ(tw.monitors[3], last);
    tw.stop();
}

// A trace that does not reach the target still probes the target's own address, as one more hop
// after the last that answered; its address comes from the target or from the trace's header.
TEST(TargetWatch, DestinationNotReachedByTheTraceIsProbedToo) {
    const auto untraced = [](int hop, const char* ip) {
        HopInfo h{hop, ip, ""};
        h.traced = false;
        return h;
    };
    struct Case {
        const char* target;
        const char* trace;
        const ToolDialect& dialect;
        std::vector<HopInfo> want;
    };
    const Case cases[] = {
        {"203.0.113.10",
         "  1  <1 ms  192.0.2.1\n  2  *  *  *  Request timed out.\n",
         windows_dialect(),
         {{1, "192.0.2.1", ""}, untraced(2, "203.0.113.10")}},
        {"server.test",
         "traceroute to server.test (203.0.113.10), 30 hops max, 60 byte packets\n 1  192.0.2.1  0.061 ms\n"
         " 2  * * *\n 3  198.51.100.2  0.043 ms\n",
         linux_dialect(),
         {{1, "192.0.2.1", ""}, {3, "198.51.100.2", ""}, untraced(4, "203.0.113.10")}},
        {"server.test",
         "Tracing route to server.test [203.0.113.10]\nover a maximum of 30 hops:\n\n"
         "  1  <1 ms  192.0.2.1\n  2  1 ms  203.0.113.10\n",
         windows_dialect(),
         {{1, "192.0.2.1", ""}, {2, "203.0.113.10", ""}}},
        // Reached: nothing added, wherever the address stands.
        {"203.0.113.10",
         "  1  <1 ms  192.0.2.1\n  2  1 ms  203.0.113.10\n  3  1 ms  198.51.100.2\n",
         windows_dialect(),
         {{1, "192.0.2.1", ""}, {2, "203.0.113.10", ""}, {3, "198.51.100.2", ""}}},
        // No header address for a name, or no hop at all: nothing to add.
        {"server.test", "  1  <1 ms  192.0.2.1\n", windows_dialect(), {{1, "192.0.2.1", ""}}},
        {"203.0.113.10", "  1  *  *  *  Request timed out.\n", windows_dialect(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        FakeHost host;
        const std::string trace = c.trace;
        TargetWatch tw(c.target, host, std::make_shared<FakeRunner>([trace](const Argv&) {
                           return CommandResult{0, trace};
                       }),
                       c.dialect);
        EXPECT_EQ(tw.discover(), c.want);
        EXPECT_EQ(*tw.hops(), c.want);
    }
}

// Probes from an address that is on no interface here are all lost: the watch says so once, at
// start, and keeps the address for the analysis to report instead of a verdict.
TEST(TargetWatch, SourceAddressNotOnThisMachine) {
    struct LocalHost : FakeHost {
        bool is_local_address(const std::string& ip) override { return ip == "192.0.2.50"; }
    };
    for (const char* source : {"192.0.2.50", "192.0.2.99"}) {
        LocalHost host;
        host.settings.voice_local_ip = source;
        TargetWatch tw("203.0.113.10", host, path_runner(), windows_dialect());
        tw.network_choice = "Voice";
        tw.window = 5;
        tw.interval = 0.2;
        ASSERT_EQ(tw.discover().size(), 3u);
        tw.start();
        const bool here = std::string(source) == "192.0.2.50";
        EXPECT_EQ(tw.source_not_local, here ? "" : source);
        EXPECT_EQ(host.statuses,
                  here ? std::vector<std::string>{}
                       : std::vector<std::string>{"Source address 192.0.2.99 is not on this machine."});
        tw.stop();
    }
}

} // namespace
} // namespace corvane
