// Both dialects over IPv6: trace and ping commands, and their output as the tools print it.
#include "core/platform/process.h"
#include "core/probing/discover.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::fixture;

TEST(TraceV6, RecordedOutputOfBothDialects) {
    struct Case {
        const char* file;
        const ToolDialect& dialect;
        std::vector<HopInfo> hops;
        const char* destination;
    };
    const Case cases[] = {
        {"trace/linux_numeric_v6.txt",
         linux_dialect(),
         {{1, "2001:db8:1::1", ""}, {3, "2001:db8:3::9", "", {"2001:db8:3::1"}}, {4, "2001:db8:4::2", ""}},
         "2001:db8:4::2"},
        // Names in front of the bracketed address, a name that is the address itself, the printed
        // form canonical ("2001:DB8:3:0::1"), and two responders at one hop.
        {"trace/linux_names_v6.txt",
         linux_dialect(),
         {{1, "2001:db8:1::1", "gw.example.test"},
          {2, "2001:db8:2::1", ""},
          {3, "2001:db8:3::2", "core-2.example.test", {"2001:db8:3::1"}},
          {4, "2001:db8:4::2", "server.example.test"}},
         "2001:db8:4::2"},
        // tracert -6 -d prints bare addresses and no destination in brackets; a repeated line is
        // one hop.
        {"trace/windows_tracert_v6.txt",
         windows_dialect(),
         {{1, "2001:db8:1::1", ""}, {3, "2001:db8:3::1", ""}, {4, "2001:db8:4::2", ""}},
         ""},
        {"trace/windows_tracert_v6_names.txt",
         windows_dialect(),
         {{1, "2001:db8:1::1", "gw.example.test"},
          {2, "2001:db8:2::1", ""},
          {4, "2001:db8:4::2", "server.example.test"}},
         "2001:db8:4::2"},
    };
    for (const auto& c : cases) {
        const std::string text = decode_tool_output(fixture(c.file));
        EXPECT_EQ(c.dialect.parse_trace(text), c.hops) << c.file;
        EXPECT_EQ(trace_destination(text), c.destination) << c.file;
    }
}

TEST(TraceV6, LinesThatHoldNoIpv6Address) {
    struct Case {
        const char* line;
        std::vector<HopInfo> hops;
    } cases[] = {
        {" 2  * * *", {}},
        {"  2     *        *        *     Request timed out.", {}},
        {" 4  2001:db8:2::1 (2001:Db8:2::1)  0.1 ms", {{4, "2001:db8:2::1", ""}}}, // not Windows' brackets
        {" 4  2001:db8:2::1 [2001:Db8:2::1]  0.1 ms", {{4, "2001:db8:2::1", ""}}}, // the name is the address
        {" 5  fe80::1%eth0  0.1 ms", {}},                                 // a zone is no literal here
        {" 5  2001:db8:::1  0.1 ms", {}},                                 // nor is a broken address
        {" 6  host:name  1 ms  198.51.100.9", {{6, "198.51.100.9", ""}}}, // read as IPv4
        {" 7  ::ffff:192.0.2.7  1 ms", {{7, "::ffff:192.0.2.7", ""}}},    // not the IPv4 inside
        {"  8    1 ms  * [2001:db8::8]", {{8, "2001:db8::8", ""}}},
        {"  9    1 ms  gw9 [ 2001:db8::9 ]", {{9, "2001:db8::9", "gw9"}}}, // blanks inside, as for IPv4
        {"Tracing route to 2001:db8::9 over a maximum of 30 hops", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_dialect().parse_trace(c.line), c.hops) << c.line;
    // traceroute's name in front of its own address, written another way, is no name either.
    EXPECT_EQ(linux_dialect().parse_trace(" 2  2001:db8:2::1 (2001:Db8:2::1)  0.040 ms * *"),
              (std::vector<HopInfo>{{2, "2001:db8:2::1", ""}}));
}

TEST(TraceV6, CommandsTellTheFamilyWhenOneIsForced) {
    struct Case {
        const ToolDialect& dialect;
        const char* target;
        FamilyChoice choice;
        Argv want;
    };
    const Case cases[] = {
        {windows_dialect(),
         "2001:db8:4::2",
         FamilyChoice::automatic,
         {"tracert", "-6", "-d", "-h", "30", "-w", "800", "2001:db8:4::2"}},
        {linux_dialect(),
         "2001:db8:4::2",
         FamilyChoice::v4,
         {"traceroute", "-6", "-n", "-m", "30", "-w", "0.8", "-q", "3", "2001:db8:4::2"}},
        {linux_dialect(),
         "server.example.test",
         FamilyChoice::v6,
         {"traceroute", "-6", "-n", "-m", "30", "-w", "0.8", "-q", "3", "server.example.test"}},
        {windows_dialect(),
         "server.example.test",
         FamilyChoice::v4,
         {"tracert", "-4", "-d", "-h", "30", "-w", "800", "server.example.test"}},
        // IPv4 addresses and names left to the system keep the commands they always had.
        {windows_dialect(),
         "server.example.test",
         FamilyChoice::automatic,
         {"tracert", "-d", "-h", "30", "-w", "800", "server.example.test"}},
        {windows_dialect(),
         "203.0.113.10",
         FamilyChoice::v6,
         {"tracert", "-d", "-h", "30", "-w", "800", "203.0.113.10"}},
        {linux_dialect(),
         "203.0.113.10",
         FamilyChoice::automatic,
         {"traceroute", "-n", "-m", "30", "-w", "0.8", "-q", "3", "203.0.113.10"}},
    };
    for (const auto& c : cases) {
        test::FakeRunner runner([](const Argv&) { return CommandResult{0, ""}; });
        discover_path(c.target, true, 30, 800, runner, c.dialect, forced_family(c.target, c.choice));
        ASSERT_EQ(runner.calls().size(), 1u) << c.target;
        EXPECT_EQ(runner.calls()[0], c.want) << c.target;
    }
}

TEST(TraceV6, DestinationOfAnAddressTargetIsItsCanonicalText) {
    test::FakeRunner runner([](const Argv&) {
        return CommandResult{0, "Tracing route to 2001:DB8:4::2 over a maximum of 30 hops\n\n"
                                "  1    <1 ms    <1 ms    <1 ms  2001:db8:1::1\n"};
    });
    const Discovery d =
        discover_path("2001:DB8:4:0::2", true, 30, 800, runner, windows_dialect(), IpFamily::v6);
    EXPECT_EQ(d.destination, "2001:db8:4::2");
    const auto hops = with_destination(d.hops, d.destination);
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[1].ip, "2001:db8:4::2");
    EXPECT_FALSE(hops[1].traced);
}

TEST(PingV6, RecordedOutputOfBothDialects) {
    struct Case {
        const char* file;
        const ToolDialect& dialect;
        bool ok;
        std::optional<std::int64_t> rtt;
        bool unsent;
    };
    const Case cases[] = {
        {"ping/linux_reply_v6.txt", linux_dialect(), true, 1, false},
        {"ping/linux_no_route_v6.txt", linux_dialect(), false, std::nullopt, true},
        {"ping/linux_unreachable_v6.txt", linux_dialect(), false, std::nullopt, false},
        {"ping/linux_hop_limit_v6.txt", linux_dialect(), false, std::nullopt, false},
        {"ping/windows_reply_v6.txt", windows_dialect(), true, 12, false},
        {"ping/windows_reply_v6_fast.txt", windows_dialect(), true, 1, false},
        {"ping/windows_unreachable_v6.txt", windows_dialect(), false, std::nullopt, false},
        {"ping/windows_timeout_v6.txt", windows_dialect(), false, std::nullopt, false},
        {"ping/windows_no_route_v6.txt", windows_dialect(), false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const PingReply r = c.dialect.parse_ping(decode_tool_output(fixture(c.file)));
        EXPECT_EQ(r.ok, c.ok) << c.file;
        EXPECT_EQ(r.rtt, c.rtt) << c.file;
        EXPECT_EQ(r.unsent, c.unsent) << c.file;
    }
    // The reply's sender must be an IPv6 address followed by the time.
    for (const char* lost :
         {"Reply from 192.0.2.1: time=3ms", "Reply from 2001:db8::1: Destination host unreachable.",
          "Reply from 2001:db8::1 time=3ms", "Pinging 2001:db8::1: time=3ms"})
        EXPECT_FALSE(windows_dialect().parse_ping(lost).ok) << lost;
    EXPECT_TRUE(windows_dialect().parse_ping("  reply from 2001:DB8::1: Time<1ms").ok);
}

TEST(PingV6, CommandsOfBothDialects) {
    const std::string src6 = "2001:db8:1::10";
    EXPECT_EQ(windows_dialect().ping_command("2001:db8::1", 900, nullptr),
              (Argv{"ping", "-6", "-n", "1", "-w", "900", "2001:db8::1"}));
    EXPECT_EQ(windows_dialect().ping_command("2001:db8::1", 900, &src6),
              (Argv{"ping", "-6", "-n", "1", "-w", "900", "-S", "2001:db8:1::10", "2001:db8::1"}));
    EXPECT_EQ(linux_dialect().ping_command("2001:db8::1", 900, nullptr),
              (Argv{"ping", "-6", "-n", "-c", "1", "-W", "0.9", "2001:db8::1"}));
    EXPECT_EQ(linux_dialect().ping_command("::ffff:192.0.2.1", 900, nullptr),
              (Argv{"ping", "-6", "-n", "-c", "1", "-W", "0.9", "::ffff:192.0.2.1"}));
}

} // namespace
} // namespace corvane
