#include "core/platform/process.h"
#include "core/probing/discover.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::fixture;

std::vector<HopInfo> windows_trace(const std::string& text) { return windows_dialect().parse_trace(text); }

TEST(WindowsTrace, SampleLines) {
    struct Case {
        const char* line;
        std::vector<HopInfo> hops;
    } cases[] = {
        {"  1    <1 ms    <1 ms    <1 ms  192.168.1.1", {{1, "192.168.1.1", ""}}},
        {"  3     *        *        *     Request timed out.", {}},
        {"  4    12 ms     *       14 ms  10.0.0.1", {{4, "10.0.0.1", ""}}},
        {"  5    20 ms    19 ms    19 ms  host-10.2.3.4 [198.51.100.7]", {{5, "198.51.100.7", "host-10.2.3.4"}}},
        {"  6    20 ms    19 ms    19 ms  198.51.100.9 [198.51.100.9]", {{6, "198.51.100.9", ""}}},
        {"Tracing route to 203.0.113.10 over a maximum of 30 hops", {}},
        {"  7    1 ms  *  [ 203.0.113.5 ]", {{7, "203.0.113.5", ""}}}, // "*" is no name
        {"  8    1 ms  name[ 203.0.113.6 ]", {{8, "203.0.113.6", "name"}}},
        {"007  1 ms  1234.5.6.7", {{7, "234.5.6.7", ""}}}, // leading zeros; no word boundary
        {"9\t999.1.1.1", {{9, "999.1.1.1", ""}}},           // no range check
        {"10* 203.0.113.7", {}},                            // the number must be followed by blank
        {"\xc2\xa0" "11\xe2\x80\x83 203.0.113.8", {{11, "203.0.113.8", ""}}}, // Unicode blanks
    };
    for (const auto& c : cases)
        EXPECT_EQ(windows_trace(c.line), c.hops) << c.line;
}

TEST(Trace, HopNumbersBeyondTheIntRangeAreSkippedNotWrapped) {
    const std::string text = "2147483647  1 ms  203.0.113.9\n"
                             "2147483648  1 ms  203.0.113.10\n"
                             "4294967297  1 ms  203.0.113.11\n"
                             "99999999999999999999  1 ms  203.0.113.12\n";
    const std::vector<HopInfo> want = {{2147483647, "203.0.113.9", ""}};
    EXPECT_EQ(windows_trace(text), want);
    EXPECT_EQ(linux_dialect().parse_trace(text), want);
}

TEST(WindowsTrace, RecordedOutputKeepsOrderAndDropsDuplicates) {
    const auto hops = windows_trace(decode_tool_output(fixture("trace/windows_tracert.txt")));
    const std::vector<HopInfo> want = {
        {1, "192.168.1.1", ""},   {2, "10.20.0.1", ""},      {4, "10.0.0.1", ""},
        {5, "198.51.100.7", "host-10.2.3.4"}, {6, "198.51.100.9", ""}, {7, "203.0.113.10", ""},
    };
    EXPECT_EQ(hops, want);
    EXPECT_TRUE(windows_trace(decode_tool_output(fixture("trace/windows_unresolved.txt"))).empty());
    // The same hop number with another address, and the same address at another hop, both stay.
    EXPECT_EQ(windows_trace(" 3  10.0.0.1\n 3  10.0.0.2\n 4  10.0.0.1\n 3  10.0.0.1\n").size(), 3u);
}

TEST(LinuxTrace, NumericAndNamedOutput) {
    const auto& d = linux_dialect();
    EXPECT_EQ(d.parse_trace(fixture("trace/linux_numeric.txt")),
              (std::vector<HopInfo>{{1, "192.0.2.1", ""}, {2, "198.51.100.2", ""}, {4, "203.0.113.10", ""}}));
    EXPECT_EQ(d.parse_trace(fixture("trace/linux_names.txt")),
              (std::vector<HopInfo>{{1, "192.0.2.1", "r1.test"},
                                    {2, "198.51.100.2", ""},
                                    {3, "198.51.100.6", "edge-b.test", {"198.51.100.5"}},
                                    {4, "203.0.113.10", "server.test"}}));
}

TEST(LinuxTrace, SeveralRespondersOfOneHop) {
    struct Case {
        const char* line;
        std::vector<HopInfo> hops;
    } cases[] = {
        // The address kept as the hop's own is the last on the line; the others in printed order.
        {" 2  198.51.100.1  1.2 ms 198.51.100.2  1.3 ms 198.51.100.3  1.1 ms",
         {{2, "198.51.100.3", "", {"198.51.100.1", "198.51.100.2"}}}},
        {" 3  * 203.0.113.5  2.0 ms *", {{3, "203.0.113.5", ""}}},
        {" 4  203.0.113.5  2.0 ms 203.0.113.6  2.1 ms 203.0.113.5  2.2 ms",
         {{4, "203.0.113.5", "", {"203.0.113.6"}}}},
        // Digits and dots inside a name are no responder.
        {" 5  10.0.0.1.example.test (198.51.100.7)  1 ms  host (198.51.100.8)  2 ms",
         {{5, "198.51.100.8", "host", {"198.51.100.7"}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linux_dialect().parse_trace(c.line), c.hops) << c.line;
    // tracert prints one address per line: nothing beside it.
    EXPECT_TRUE(windows_trace("  5  1 ms  198.51.100.1  2 ms  198.51.100.2")[0].others.empty());
}

TEST(LinuxTrace, BytesThatAreNotUtf8AreDroppedBeforeParsing) {
    const std::string text = decode_tool_output(fixture("trace/linux_invalid_utf8.bin"));
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    EXPECT_EQ(linux_dialect().parse_trace(text),
              (std::vector<HopInfo>{{1, "192.0.2.1", ""}, {2, "198.51.100.2", "host"}}));
}

TEST(TraceCommand, ArgumentVectors) {
    EXPECT_EQ(windows_dialect().trace_command("example.test", true, 30, 800),
              (Argv{"tracert", "-d", "-h", "30", "-w", "800", "example.test"}));
    EXPECT_EQ(windows_dialect().trace_command("example.test", false, 30, 800),
              (Argv{"tracert", "-h", "30", "-w", "800", "example.test"}));
    EXPECT_EQ(linux_dialect().trace_command("203.0.113.10", true, 30, 800),
              (Argv{"traceroute", "-n", "-m", "30", "-w", "0.8", "-q", "3", "203.0.113.10"}));
    EXPECT_EQ(linux_dialect().trace_command("203.0.113.10", false, 12, 1000),
              (Argv{"traceroute", "-m", "12", "-w", "1.0", "-q", "3", "203.0.113.10"}));
}

TEST(DiscoverHops, RunsTheTraceThroughTheRunner) {
    test::FakeRunner runner([](const Argv&) {
        return CommandResult{0, "  1  <1 ms  192.0.2.1\n  2  1 ms  198.51.100.2\n"};
    });
    const auto hops = discover_hops("203.0.113.10", true, 30, 800, runner, windows_dialect());
    EXPECT_EQ(hops.size(), 2u);
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0], (Argv{"tracert", "-d", "-h", "30", "-w", "800", "203.0.113.10"}));

    test::FakeRunner missing([](const Argv&) { return CommandResult{127, "cannot start tracert\n"}; });
    EXPECT_TRUE(discover_hops("203.0.113.10", true, 30, 800, missing, windows_dialect()).empty());
}

TEST(WindowsPing, SampleResultLines) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::int64_t> rtt;
    } cases[] = {
        {"Reply from 8.8.8.8: bytes=32 time=14ms TTL=117", true, 14},
        {"Reply from 192.168.1.1: bytes=32 time<1ms TTL=64", true, 1},
        {"Request timed out.", false, std::nullopt},
        // A router's error report is not an echo reply: a lost round.
        {"Reply from 192.168.1.10: Destination host unreachable.", false, std::nullopt},
        {"PING: transmit failed. General failure.", false, std::nullopt},
        {"Reply from 8.8.8.8: bytes=32 zeit=14ms ttl=117", true, std::nullopt}, // time under another word
        {"Reply from 8.8.8.8: bytes=32 TIME=  7 MS TTL=117", true, 7},
        {"Reply from 8.8.8.8: bytes=32 time =7ms TTL=117", true, std::nullopt},
        {"Reply from 8.8.8.8: time=99999999999999999999ms TTL=1", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const PingReply r = windows_dialect().parse_ping(c.text);
        EXPECT_EQ(r.ok, c.ok) << c.text;
        EXPECT_EQ(r.rtt, c.rtt) << c.text;
        EXPECT_EQ(r.unsent, std::string_view(c.text).starts_with("PING: transmit failed")) << c.text;
    }
}

TEST(LinuxPing, RecordedOutput) {
    struct Case {
        const char* file;
        bool ok;
        std::optional<std::int64_t> rtt;
        std::optional<double> exact; // what the histograms of the metrics get
    } cases[] = {
        {"ping/linux_reply.txt", true, 1, 0.060}, // 0.060 ms reads as 1, as ping.exe prints time<1ms
        {"ping/linux_slow_reply.txt", true, 14, 14.9},
        {"ping/linux_timeout.txt", false, std::nullopt, std::nullopt},
        {"ping/linux_unreachable.txt", false, std::nullopt, std::nullopt},
        {"ping/linux_ttl_exceeded.txt", false, std::nullopt, std::nullopt},
        {"ping/linux_no_route.txt", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const PingReply r = linux_dialect().parse_ping(fixture(c.file));
        EXPECT_EQ(r.ok, c.ok) << c.file;
        EXPECT_EQ(r.rtt, c.rtt) << c.file;
        EXPECT_EQ(r.unsent, std::string_view(c.file) == "ping/linux_no_route.txt") << c.file;
        EXPECT_EQ(r.rtt_exact, c.exact) << c.file;
    }
}

TEST(PingCommand, ArgumentVectorsAndHelpTest) {
    const std::string src = "192.0.2.50";
    EXPECT_EQ(windows_dialect().ping_command("192.0.2.1", 900, nullptr),
              (Argv{"ping", "-n", "1", "-w", "900", "192.0.2.1"}));
    EXPECT_EQ(windows_dialect().ping_command("192.0.2.1", 900, &src),
              (Argv{"ping", "-n", "1", "-w", "900", "-S", "192.0.2.50", "192.0.2.1"}));
    EXPECT_EQ(linux_dialect().ping_command("192.0.2.1", 900, &src),
              (Argv{"ping", "-n", "-c", "1", "-W", "0.9", "-I", "192.0.2.50", "192.0.2.1"}));
    EXPECT_EQ(windows_dialect().ping_help_command(), (Argv{"ping", "/?"}));
    EXPECT_TRUE(windows_dialect().ping_help_has_source("    -S srcaddr     Source address to use."));
    EXPECT_FALSE(windows_dialect().ping_help_has_source("    -s count       Timestamp for count hops."));
    EXPECT_FALSE(windows_dialect().ping_help_has_source("-S source"));
    EXPECT_TRUE(linux_dialect().ping_help_has_source("  -I <interface>     either interface name or address"));
}

} // namespace
} // namespace corvane
