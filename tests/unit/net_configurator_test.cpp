// The network configurator over the netsh/route dialect (from recorded output, on any machine)
// and the ip dialect's reading and argument vectors.
#include "core/netconfig/net_configurator.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

using test::FakeRunner;
using test::fixture;
using ::testing::ElementsAre;

// A configurator over a fake runner that answers by program and first argument, recording
// every status line.
struct Rig {
    std::map<Argv, CommandResult> answers; // exact argument vector -> result
    std::vector<std::string> statuses;
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>([this](const Argv& argv) {
        auto it = answers.find(argv);
        return it != answers.end() ? it->second : CommandResult{1, "unexpected command\n"};
    });
    WinNetConfigurator cfg;

    explicit Rig(const NetDialect& dialect = windows_net_dialect())
        : cfg([this](const std::string& s) { statuses.push_back(s); }, runner, dialect) {}
};

const Argv NETSH_LIST{"netsh", "interface", "ipv4", "show", "interfaces"};
const Argv ROUTE_PRINT{"route", "print", "-4"};

Argv netsh_show(const std::string& name) { return {"netsh", "interface", "ip", "show", "address", "name=" + name}; }

TEST(WindowsNetDialect, ListsInterfacesKeepingInnerBlanksAndSkippingHeadings) {
    Rig rig;
    rig.answers[NETSH_LIST] = {0, fixture("netconfig/netsh_interfaces.txt")};
    EXPECT_THAT(rig.cfg.list_interfaces(),
                ElementsAre(InterfaceEntry{1, "Loopback Pseudo-Interface 1"}, InterfaceEntry{12, "Ethernet 2"},
                            InterfaceEntry{15, "vEthernet  (Default   Switch)"}, InterfaceEntry{7, "ethernet 2"},
                            InterfaceEntry{21, "Wi-Fi"}));
    EXPECT_THAT(rig.runner->calls(), ElementsAre(NETSH_LIST));
    EXPECT_TRUE(rig.statuses.empty());
}

TEST(WindowsNetDialect, InterfaceLineShapes) {
    const struct {
        const char* line;
        std::vector<InterfaceEntry> want;
    } cases[] = {
        {" 12          25        1500  connected     Ethernet 2", {{12, "Ethernet 2"}}},
        {"3 1 1 x y", {{3, "y"}}},
        {"Idx     Met         MTU          State                Name", {}},
        {"---  ----------  ----------  ------------  ---------------------------", {}},
        {" 12          25        1500  connected", {}},       // no name
        {" 12          25        1500  connected     ", {}},  // only blanks after the state
        {" 12          x        1500  connected     Eth", {}}, // second column not a number
        {"99999999999  1  1  connected  Huge", {}},            // index beyond any real one
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_net_dialect().parse_interfaces(c.line), c.want) << c.line;
    // Failing command or no output: empty list.
    Rig rig;
    rig.answers[NETSH_LIST] = {1, "The requested operation requires elevation.\n"};
    EXPECT_TRUE(rig.cfg.list_interfaces().empty());
}

TEST(WindowsNetDialect, FindIfindexIgnoresCaseFirstWinsAndEmptyFindsNothing) {
    Rig rig;
    rig.answers[NETSH_LIST] = {0, fixture("netconfig/netsh_interfaces.txt")};
    EXPECT_EQ(rig.cfg.find_ifindex("ETHERNET 2"), 12); // listed twice, differing in case: first wins
    EXPECT_EQ(rig.cfg.find_ifindex("ethernet 2"), 12);
    EXPECT_EQ(rig.cfg.find_ifindex("wi-fi"), 21);
    EXPECT_EQ(rig.cfg.find_ifindex("vethernet  (default   switch)"), 15);
    EXPECT_EQ(rig.cfg.find_ifindex(" Wi-Fi"), std::nullopt); // the name is not trimmed
    EXPECT_EQ(rig.cfg.find_ifindex("Ethernet"), std::nullopt);
    EXPECT_EQ(rig.cfg.find_ifindex(""), std::nullopt);
    EXPECT_TRUE(rig.statuses.empty());
}

TEST(WindowsNetDialect, InterfaceHasIpMatchesWholeAddressesOnly) {
    Rig rig;
    rig.answers[netsh_show("Ethernet 2")] = {0, fixture("netconfig/netsh_address.txt")};
    const struct {
        const char* ip;
        bool present;
    } cases[] = {{"10.0.0.12", true}, {"10.0.0.1", false}, {"0.0.0.12", false},
                 {"10.0.0.254", true}, {"10.0.0.25", false}, {"10.0.0.0", true}};
    for (const auto& c : cases)
        EXPECT_EQ(rig.cfg.interface_has_ip("Ethernet 2", c.ip), c.present) << c.ip;
    EXPECT_THAT(rig.runner->calls().front(),
                ElementsAre("netsh", "interface", "ip", "show", "address", "name=Ethernet 2"));
    EXPECT_TRUE(rig.statuses.empty());
}

TEST(WholeAddress, Boundaries) {
    const struct {
        const char* text;
        const char* ip;
        bool found;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", true},         {"10.0.0.12", "10.0.0.1", false},
        {"110.0.0.1", "10.0.0.1", false},        {"1.10.0.0.1", "10.0.0.1", false},
        {"10.0.0.1.5", "10.0.0.1", false},       {"at 10.0.0.1.", "10.0.0.1", true},
        {"10.0.0.1/24", "10.0.0.1", true},       {"x10.0.0.12 and 10.0.0.1\n", "10.0.0.1", true},
        {"(10.0.0.1)", "10.0.0.1", true},        {"anything", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contains_whole_address(c.text, c.ip), c.found) << c.text << " / " << c.ip;
}

TEST(WindowsNetDialect, EnsureIpReportsPresentAddedAndFailed) {
    Rig rig;
    rig.answers[netsh_show("Ethernet 2")] = {0, fixture("netconfig/netsh_address.txt")};
    const Argv add1{"netsh", "interface", "ip", "add", "address", "name=Ethernet 2", "10.0.0.1", "255.255.255.0"};
    const Argv add2{"netsh", "interface", "ip", "add", "address", "name=Ethernet 2", "10.0.0.2", "255.255.255.0"};
    rig.answers[add1] = {0, "Ok.\n"};
    rig.answers[add2] = {1, "\n  The object already exists.  \n\n"};

    EXPECT_TRUE(rig.cfg.ensure_ip_on_interface("Ethernet 2", "10.0.0.12", "255.255.255.0"));
    // 10.0.0.1 only stands inside 10.0.0.12: it is missing, so it is added.
    EXPECT_TRUE(rig.cfg.ensure_ip_on_interface("Ethernet 2", "10.0.0.1", "255.255.255.0"));
    EXPECT_FALSE(rig.cfg.ensure_ip_on_interface("Ethernet 2", "10.0.0.2", "255.255.255.0"));
    EXPECT_THAT(rig.statuses, ElementsAre("IP 10.0.0.12 already present on 'Ethernet 2'.",
                                          "Added IP 10.0.0.1/255.255.255.0 to 'Ethernet 2'.",
                                          "Failed to add IP 10.0.0.2 on 'Ethernet 2': The object already exists."));
    EXPECT_THAT(rig.runner->calls(), ElementsAre(netsh_show("Ethernet 2"), netsh_show("Ethernet 2"), add1,
                                                 netsh_show("Ethernet 2"), add2));
}

TEST(WindowsNetDialect, RouteLineCases) {
    const struct {
        const char* line;
        bool match;
    } cases[] = {
        {"   10.1.1.1  255.255.255.255    192.168.1.1      1     12", true},
        {"10.1.1.1 255.255.255.255 192.168.1.1 276 12   ", true},
        {"   10.1.1.1  255.255.255.255    192.168.1.1      1     112", false},
        {"   10.1.1.1  255.255.255.255    192.168.1.1      12", false}, // four fields
        {"   110.1.1.1  255.255.255.255    192.168.1.1      1     12", false},
        {"   10.1.1.10  255.255.255.255    192.168.1.1      1     12", false},
        {"   10.1.1.1  255.255.255.255    192.168.1.10      1     12", false},
        {"   10x1x1x1  255.255.255.255    192.168.1.1      1     12", false}, // dots are literal
        {"   10.1.1.1  255.255.255.0    192.168.1.1      1     12", false},
        {"   10.1.1.1  255.255.255.255    192.168.1.1      1     12  x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_net_dialect().routes_contain(c.line, "10.1.1.1", "192.168.1.1", 12, ""), c.match)
            << c.line;
    EXPECT_TRUE(windows_net_dialect().routes_contain(fixture("netconfig/route_print.txt"), "10.1.1.1",
                                                     "192.168.1.1", 12, ""));
    EXPECT_FALSE(windows_net_dialect().routes_contain("a\nb\n", "10.1.1.1", "192.168.1.1", 12, ""));
}

TEST(WindowsNetDialect, EnsureHostRouteReportsExistsAddedAndFailed) {
    Rig rig;
    rig.answers[ROUTE_PRINT] = {0, fixture("netconfig/route_print.txt")};
    const Argv add_ok{"route", "-p", "add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1", "IF", "12"};
    const Argv add_bad{"route", "-p", "add", "203.0.113.6", "mask", "255.255.255.255", "192.168.1.1", "IF", "12"};
    rig.answers[add_ok] = {0, " OK!\n"};
    rig.answers[add_bad] = {1, "The route addition failed: The parameter is incorrect.\n\n"};

    EXPECT_TRUE(rig.cfg.route_exists_for_host("10.1.1.1", "192.168.1.1", 12));
    EXPECT_FALSE(rig.cfg.route_exists_for_host("10.1.1.1", "192.168.1.1", 2));
    EXPECT_TRUE(rig.cfg.ensure_host_route("10.1.1.1", "192.168.1.1", 12));
    EXPECT_TRUE(rig.cfg.ensure_host_route("203.0.113.5", "192.168.1.1", 12));
    EXPECT_FALSE(rig.cfg.ensure_host_route("203.0.113.6", "192.168.1.1", 12));
    EXPECT_THAT(rig.statuses,
                ElementsAre("Route for 10.1.1.1 via 192.168.1.1 (if 12) already exists.",
                            "Added persistent route 203.0.113.5 -> 192.168.1.1 (IF 12).",
                            "Failed to add route for 203.0.113.6: The route addition failed: The parameter is "
                            "incorrect."));
    EXPECT_THAT(rig.runner->calls(), ElementsAre(ROUTE_PRINT, ROUTE_PRINT, ROUTE_PRINT, ROUTE_PRINT, add_ok,
                                                 ROUTE_PRINT, add_bad));
}

TEST(WindowsNetDialect, MissingArgumentsRunNothingAndReportNothing) {
    Rig rig;
    EXPECT_FALSE(rig.cfg.ensure_ip_on_interface("Ethernet 2", "10.0.0.1", ""));
    EXPECT_FALSE(rig.cfg.ensure_ip_on_interface("Ethernet 2", "", "255.255.255.0"));
    EXPECT_FALSE(rig.cfg.ensure_host_route("203.0.113.5", "192.168.1.1", 0));
    EXPECT_FALSE(rig.cfg.ensure_host_route("203.0.113.5", "192.168.1.1", std::nullopt));
    EXPECT_FALSE(rig.cfg.ensure_host_route("", "192.168.1.1", 12));
    EXPECT_FALSE(rig.cfg.ensure_host_route("203.0.113.5", "", 12));
    EXPECT_TRUE(rig.runner->calls().empty());
    EXPECT_TRUE(rig.statuses.empty());
}

TEST(NetConfigurator, WithoutCallbackStatusIsANoOp) {
    auto runner = std::make_shared<FakeRunner>([](const Argv&) { return CommandResult{0, ""}; });
    WinNetConfigurator cfg({}, runner, windows_net_dialect());
    ASSERT_TRUE(cfg.status_cb);
    cfg._status("nobody listens");
    EXPECT_TRUE(cfg.ensure_host_route("203.0.113.5", "192.168.1.1", 12)); // reports into the no-op
}

TEST(NetConfigurator, OperationsRunOnSeveralThreadsAtOnce) {
    auto runner = std::make_shared<FakeRunner>([](const Argv& argv) {
        if (argv == NETSH_LIST)
            return CommandResult{0, fixture("netconfig/netsh_interfaces.txt")};
        return CommandResult{argv[0] == "route" && argv[1] == "-p" ? 0 : 1, ""};
    });
    std::mutex m;
    std::vector<std::string> statuses;
    const WinNetConfigurator cfg(
        [&](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            statuses.push_back(s);
        },
        runner, windows_net_dialect());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&cfg, t] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_EQ(cfg.find_ifindex("wi-fi"), 21);
                EXPECT_TRUE(cfg.ensure_host_route("203.0.113." + std::to_string(t), "192.0.2.1", 21));
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(statuses.size(), 100u);
    EXPECT_EQ(runner->calls().size(), 300u);
}

TEST(NetmaskPrefix, DottedMasksOnly) {
    const struct {
        const char* mask;
        std::optional<int> prefix;
    } cases[] = {
        {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0},         {"255.255.240.0", 20},
        {"255.0.255.0", {}},   {"256.0.0.0", {}},       {"255.255.255", {}},    {"255.255.255.0.0", {}},
        {"24", {}},            {"", {}},                {"255.255.255.0 ", {}}, {"0255.255.255.0", {}},
        {"255..255.0", {}},    {"255.255.255.1", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(netmask_prefix_length(c.mask), c.prefix) << c.mask;
}

TEST(LinuxNetDialect, ReadsLinksAddressesAndRoutes) {
    const NetDialect& d = linux_net_dialect();
    EXPECT_THAT(d.parse_interfaces(fixture("netconfig/ip_link.txt")),
                ElementsAre(InterfaceEntry{1, "lo"}, InterfaceEntry{2, "eth0"}, InterfaceEntry{7, "veth_a"},
                            InterfaceEntry{9, "eth0.10"}));

    const std::string addrs = fixture("netconfig/ip_addr.txt");
    EXPECT_TRUE(d.addresses_contain(addrs, "192.0.2.12"));
    EXPECT_TRUE(d.addresses_contain(addrs, "198.51.100.7"));
    EXPECT_FALSE(d.addresses_contain(addrs, "192.0.2.1"));
    EXPECT_FALSE(d.addresses_contain(addrs, "192.0.2.255")); // a broadcast address is not the interface's
    EXPECT_FALSE(d.addresses_contain(addrs, ""));

    const std::string routes = fixture("netconfig/ip_route.txt");
    EXPECT_TRUE(d.routes_contain(routes, "203.0.113.9", "192.0.2.1", 7, "veth_a"));
    EXPECT_TRUE(d.routes_contain(routes, "203.0.113.10", "192.0.2.1", 8, "veth_b"));
    EXPECT_FALSE(d.routes_contain(routes, "203.0.113.9", "192.0.2.1", 8, "veth_b"));   // other device
    EXPECT_FALSE(d.routes_contain(routes, "203.0.113.9", "192.0.2.254", 7, "veth_a")); // other gateway
    EXPECT_FALSE(d.routes_contain(routes, "203.0.113.11", "192.0.2.1", 7, "veth_a"));
    EXPECT_FALSE(d.routes_contain(routes, "192.0.2.0", "192.0.2.1", 7, "veth_a"));
}

TEST(NetConfigurator, DefaultRouteInterfaceFromIpAndNoneFromNetsh) {
    Rig linux_rig(linux_net_dialect());
    const Argv show_default{"ip", "-4", "route", "show", "default"};
    struct Case {
        const char* output;
        const char* want;
    } cases[] = {
        {"default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.12 metric 100\n", "eth0"},
        {"default via 192.0.2.1 dev wlp2s0 metric 600\ndefault via 198.51.100.1 dev eth1 metric 700\n", "wlp2s0"},
        {"default dev ppp0 scope link\n", "ppp0"},
        {"", ""},
        {"192.0.2.0/24 dev eth0 proto kernel scope link\n", ""},
        {"default via 192.0.2.1\n", ""},
    };
    for (const auto& c : cases) {
        linux_rig.answers[show_default] = {0, c.output};
        EXPECT_EQ(linux_rig.cfg.default_route_interface(), c.want) << c.output;
    }
    // netsh has no such query: the dialog takes the first adapter there, and nothing is run.
    Rig windows_rig;
    EXPECT_EQ(windows_rig.cfg.default_route_interface(), "");
    EXPECT_TRUE(windows_rig.runner->calls().empty());
}

TEST(LinuxNetDialect, CommandsAndAnInvalidMask) {
    Rig rig(linux_net_dialect());
    const Argv link{"ip", "-o", "link", "show"};
    const Argv addrs{"ip", "-o", "-4", "addr", "show", "dev", "veth_a"};
    const Argv add_ip{"ip", "addr", "add", "192.0.2.20/28", "dev", "veth_a"};
    const Argv routes{"ip", "-4", "route", "show"};
    const Argv add_route{"ip", "route", "add", "203.0.113.20/32", "via", "192.0.2.1", "dev", "veth_a"};
    rig.answers[link] = {0, fixture("netconfig/ip_link.txt")};
    rig.answers[addrs] = {0, fixture("netconfig/ip_addr.txt")};
    rig.answers[add_ip] = {0, ""};
    rig.answers[routes] = {0, fixture("netconfig/ip_route.txt")};
    rig.answers[add_route] = {0, ""};

    EXPECT_TRUE(rig.cfg.ensure_ip_on_interface("veth_a", "192.0.2.20", "255.255.255.240"));
    EXPECT_FALSE(rig.cfg.ensure_ip_on_interface("veth_a", "192.0.2.21", "255.0.255.0"));
    EXPECT_TRUE(rig.cfg.ensure_host_route("203.0.113.9", "192.0.2.1", 7));
    EXPECT_TRUE(rig.cfg.ensure_host_route("203.0.113.20", "192.0.2.1", 7));
    EXPECT_FALSE(rig.cfg.ensure_host_route("203.0.113.21", "192.0.2.1", 42)); // no such interface
    EXPECT_THAT(rig.statuses, ElementsAre("Added IP 192.0.2.20/255.255.255.240 to 'veth_a'.",
                                          "Failed to add IP 192.0.2.21 on 'veth_a': invalid netmask: 255.0.255.0",
                                          "Route for 203.0.113.9 via 192.0.2.1 (if 7) already exists.",
                                          "Added persistent route 203.0.113.20 -> 192.0.2.1 (IF 7).",
                                          "Failed to add route for 203.0.113.21: no interface has the index 42"));
    // The invalid mask ran the address listing only; nothing was guessed or added.
    EXPECT_THAT(rig.runner->calls(), ElementsAre(addrs, add_ip, addrs, link, routes, link, routes, add_route, link));
}

TEST(Ipv6Dialects, ArgumentVectors) {
    const NetDialect& w = windows_net_dialect();
    const NetDialect& l = linux_net_dialect();
    const struct {
        Argv got;
        Argv want;
    } cases[] = {
        {w.show_addresses6_command("Ethernet 2"),
         {"netsh", "interface", "ipv6", "show", "addresses", "interface=Ethernet 2"}},
        {w.add_address6_command("Ethernet 2", "2001:db8:1::10", 64),
         {"netsh", "interface", "ipv6", "add", "address", "interface=Ethernet 2", "address=2001:db8:1::10/64"}},
        {w.delete_address6_command("Ethernet 2", "2001:db8:1::10", 64),
         {"netsh", "interface", "ipv6", "delete", "address", "interface=Ethernet 2", "address=2001:db8:1::10"}},
        {w.list_routes6_command(), {"netsh", "interface", "ipv6", "show", "route"}},
        {w.add_default_route6_command("fe80::1", "Ethernet 2"),
         {"netsh", "interface", "ipv6", "add", "route", "prefix=::/0", "interface=Ethernet 2", "nexthop=fe80::1"}},
        {w.delete_default_route6_command("fe80::1", "Ethernet 2"),
         {"netsh", "interface", "ipv6", "delete", "route", "prefix=::/0", "interface=Ethernet 2",
          "nexthop=fe80::1"}},
        {l.show_addresses6_command("veth_a"), {"ip", "-o", "-6", "addr", "show", "dev", "veth_a"}},
        {l.add_address6_command("veth_a", "2001:db8:1::10", 56),
         {"ip", "-6", "addr", "add", "2001:db8:1::10/56", "dev", "veth_a"}},
        {l.delete_address6_command("veth_a", "2001:db8:1::10", 56),
         {"ip", "-6", "addr", "del", "2001:db8:1::10/56", "dev", "veth_a"}},
        {l.list_routes6_command(), {"ip", "-6", "route", "show", "default"}},
        {l.add_default_route6_command("fe80::1", "veth_a"),
         {"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "veth_a"}},
        {l.delete_default_route6_command("fe80::1", "veth_a"),
         {"ip", "-6", "route", "del", "default", "via", "fe80::1", "dev", "veth_a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.want[0] << " " << c.want[3] << " " << c.want[4];
}

TEST(Ipv6Dialects, ReadAddressesAndDefaultRoutes) {
    const NetDialect& w = windows_net_dialect();
    const NetDialect& l = linux_net_dialect();
    const std::string netsh_addrs = fixture("netconfig/netsh_ipv6_addresses.txt");
    const std::string ip_addrs = fixture("netconfig/ip_addr6.txt");
    const struct {
        const char* ip;
        bool windows, linux;
    } addresses[] = {
        {"2001:db8:1::10", true, true},
        {"2001:db8:1:0:0:0:0:10", true, true}, // compared as addresses
        {"2001:db8:1::1", false, false},       // stands inside ...::10 and ...::100 as text only
        {"2001:db8:1::100", false, true},
        {"fe80::1c2d:3e4f:5a6b:7c8d", true, false},
        {"192.0.2.10", false, false},
        {"", false, false},
    };
    for (const auto& c : addresses) {
        EXPECT_EQ(w.addresses6_contain(netsh_addrs, c.ip), c.windows) << c.ip;
        EXPECT_EQ(l.addresses6_contain(ip_addrs, c.ip), c.linux) << c.ip;
    }

    const std::string netsh_routes = fixture("netconfig/netsh_ipv6_route.txt");
    const std::string ip_routes = fixture("netconfig/ip_route6.txt");
    const struct {
        const char* gateway;
        int index;
        const char* name;
        bool windows, linux;
    } routes[] = {
        {"fe80::1", 12, "veth_a", true, true},
        {"FE80:0::1", 12, "veth_a", true, true},
        {"fe80::1", 21, "veth_b", false, false}, // the gateway on another interface
        {"2001:db8:9::1", 21, "veth_b", true, false},
        {"2001:db8:2::1", 21, "veth_b", false, true},
        {"fe80::2", 12, "veth_a", false, false},
        {"2001:db8:1::", 12, "Ethernet 2", false, false}, // an on-link prefix is no default route
    };
    for (const auto& c : routes) {
        EXPECT_EQ(w.default_route6_listed(netsh_routes, c.gateway, c.index, c.name), c.windows) << c.gateway;
        EXPECT_EQ(l.default_route6_listed(ip_routes, c.gateway, c.index, c.name), c.linux) << c.gateway;
    }
}

TEST(Ipv6Dialects, EnsureAndRemoveReportEachStep) {
    Rig rig(linux_net_dialect());
    const Argv link{"ip", "-o", "link", "show"};
    const Argv addrs{"ip", "-o", "-6", "addr", "show", "dev", "veth_a"};
    const Argv add_ok{"ip", "-6", "addr", "add", "2001:db8:1::20/64", "dev", "veth_a"};
    const Argv add_bad{"ip", "-6", "addr", "add", "2001:db8:1::21/64", "dev", "veth_a"};
    const Argv del_ok{"ip", "-6", "addr", "del", "2001:db8:1::20/64", "dev", "veth_a"};
    const Argv routes{"ip", "-6", "route", "show", "default"};
    const Argv route_add{"ip", "-6", "route", "add", "default", "via", "fe80::9", "dev", "veth_a"};
    const Argv route_del{"ip", "-6", "route", "del", "default", "via", "fe80::9", "dev", "veth_a"};
    rig.answers[link] = {0, fixture("netconfig/ip_link.txt")};
    rig.answers[addrs] = {0, fixture("netconfig/ip_addr6.txt")};
    rig.answers[add_ok] = {0, ""};
    rig.answers[add_bad] = {2, "RTNETLINK answers: Permission denied\n"};
    rig.answers[del_ok] = {0, ""};
    rig.answers[routes] = {0, fixture("netconfig/ip_route6.txt")};
    rig.answers[route_add] = {0, ""};
    rig.answers[route_del] = {2, "RTNETLINK answers: No such process\n"};

    EXPECT_TRUE(rig.cfg.ensure_ip6_on_interface("veth_a", "2001:db8:1::10", 64));
    EXPECT_TRUE(rig.cfg.ensure_ip6_on_interface("veth_a", "2001:db8:1::20", 64));
    EXPECT_FALSE(rig.cfg.ensure_ip6_on_interface("veth_a", "2001:db8:1::21", 64));
    EXPECT_TRUE(rig.cfg.remove_ip6_from_interface("veth_a", "2001:db8:1::20", 64));
    EXPECT_TRUE(rig.cfg.ensure_default_route6("fe80::1", "veth_a"));
    EXPECT_TRUE(rig.cfg.ensure_default_route6("fe80::9", "veth_a"));
    EXPECT_FALSE(rig.cfg.remove_default_route6("fe80::9", "veth_a"));
    EXPECT_FALSE(rig.cfg.ensure_ip6_on_interface("", "2001:db8:1::20", 64));
    EXPECT_FALSE(rig.cfg.ensure_default_route6("", "veth_a"));
    EXPECT_THAT(rig.statuses,
                ElementsAre("IPv6 2001:db8:1::10 already present on 'veth_a'.",
                            "Added IPv6 2001:db8:1::20/64 to 'veth_a'.",
                            "Failed to add IPv6 2001:db8:1::21/64 on 'veth_a': RTNETLINK answers: Permission denied",
                            "Removed IPv6 2001:db8:1::20/64 from 'veth_a'.",
                            "IPv6 route ::/0 via fe80::1 on 'veth_a' already exists.",
                            "Added IPv6 route ::/0 -> fe80::9 on 'veth_a'.",
                            "Failed to remove IPv6 route ::/0 via fe80::9 on 'veth_a': RTNETLINK answers: No such "
                            "process"));
    EXPECT_THAT(rig.runner->calls(), ElementsAre(addrs, addrs, add_ok, addrs, add_bad, del_ok, link, routes, link,
                                                 routes, route_add, route_del));
}

} // namespace
} // namespace corvane
