// A real round through the system's ping.exe (Wine's) against 127.0.0.1, and the source-address
// check against its real help text, which has no source option.
#include "core/platform/process.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

std::shared_ptr<test::FakeRunner> recording_system_runner() {
    return std::make_shared<test::FakeRunner>([](const Argv& argv) { return system_runner()->run_rc(argv); });
}

// Runs the monitor until `rounds` samples are in and waits for its thread to end.
void run_rounds(HopMonitor& m, int rounds) {
    m.sleep = [](double) {};
    m.start();
    ASSERT_TRUE(test::wait_until([&] { return m.recorded.load() >= rounds; }, std::chrono::seconds(60)));
    m.running = false;
    ASSERT_TRUE(m.join(std::chrono::seconds(30)));
}

TEST(WinePing, WindowsDialectReadsARealReply) {
    EXPECT_STREQ(platform_dialect().name(), "windows");
    const std::string text = run(windows_dialect().ping_command("127.0.0.1", 900, nullptr));
    const PingReply reply = windows_dialect().parse_ping(text);
    EXPECT_TRUE(reply.ok) << text;
    ASSERT_TRUE(reply.rtt.has_value()) << text;
    EXPECT_GE(*reply.rtt, 1) << text; // time<1ms reads as 1
}

TEST(WinePing, MonitorRecordsSuccessfulRoundsWithTimes) {
    auto m = HopMonitor::create(HopInfo{1, "127.0.0.1", ""}, 5, 0.2);
    run_rounds(*m, 2);
    const ProbeStats s = m->stats();
    EXPECT_GE(s.win_sent, 2);
    EXPECT_EQ(s.win_loss, 0.0);
    EXPECT_TRUE(s.avg_rtt.has_value());
    EXPECT_EQ(m->recv.load(), m->sent.load());
}

TEST(WinePing, SourceAddressIsDroppedWhenPingHasNoSourceOption) {
    const std::string help = run(windows_dialect().ping_help_command());
    ASSERT_NE(help.find("Usage: ping"), std::string::npos) << help;
    EXPECT_FALSE(windows_dialect().ping_help_has_source(help)) << help;

    auto runner = recording_system_runner();
    auto m = HopMonitor::create(HopInfo{1, "127.0.0.1", ""}, 5, 0.2, 900, std::string(" 127.0.0.1 "), runner,
                                windows_dialect());
    run_rounds(*m, 3);
    EXPECT_TRUE(m->_supports_S_checked);
    EXPECT_FALSE(m->_supports_S);

    const std::vector<Argv> calls = runner->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[0], (Argv{"ping", "/?"}));
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], (Argv{"ping", "-n", "1", "-w", "900", "127.0.0.1"})) << "call " << i;
    // Every round reached the hop: a "-S" would have made Wine's ping print its usage instead.
    EXPECT_EQ(m->recv.load(), m->sent.load());
}

} // namespace
} // namespace corvane
