// Where loss is real, end to end: corvane-cli monitor from the client of a client -> r1 -> r2 ->
// server topology, with nftables in r2 either declining half of the echo requests addressed to r2
// itself (forwarding everything) or dropping 30 % of the echo requests it forwards to the server.
// The drops are counted (numgen inc), not random, so that every window sees the same share. The
// monitor runs until its output shows the state under test, then is stopped and its final summary
// read.
#include "core/settings/app_settings.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;

namespace {

const std::string kDash = "\xE2\x80\x94";

// A home of its own with a settings file that logs there; removed at the end.
struct Home {
    fs::path dir = fs::temp_directory_path() / ("corvane_verdict_" + std::to_string(::getpid()));
    Home() {
        fs::remove_all(dir);
        fs::create_directories(dir / ".config" / "Corvane");
        AppSettings settings;
        settings.csv_log_path = (dir / "corvane_log.csv").string();
        ok = !save_settings(settings, (dir / ".config" / "Corvane" / "corvane_settings.json").string());
    }
    ~Home() { fs::remove_all(dir); }
    bool ok = false;
};

// Runs the monitor in the background until its output holds every one of `wanted` (at most a
// minute and a half), stops it with SIGTERM and returns its whole output once the final summary
// is there.
std::string monitor_until(const Topology& net, const Home& home, const std::string& options,
                          const std::vector<std::string>& wanted) {
    const fs::path out = home.dir / "monitor.out";
    const test::ShellResult started =
        test::shell("env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home.dir.string() + " ip netns exec " +
                    net.ns(Node::client) + " " + CORVANE_CLI_PATH + " monitor 203.0.113.10 " + options +
                    " > " + out.string() + " 2>&1 & echo $!");
    const std::string pid = started.output.substr(0, started.output.find('\n'));
    auto output = [&] {
        std::ifstream in(out, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    test::wait_until(
        [&] {
            const std::string text = output();
            for (const auto& w : wanted)
                if (text.find(w) == std::string::npos)
                    return false;
            return true;
        },
        std::chrono::seconds(90));
    test::shell("kill -TERM " + pid);
    test::wait_until([&] { return output().find("\nLoss begins at: ") != std::string::npos; },
                     std::chrono::seconds(60));
    // The summary comes before the history database is closed: wait for the process to end, so
    // that nothing is still removing its files when the home is removed.
    test::wait_until([&] { return test::shell("kill -0 " + pid + " 2>/dev/null").rc != 0; },
                     std::chrono::seconds(60));
    return output();
}

// The MOS of the final summary, or -1 without one.
double final_mos(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("\nMOS ([0-9.]+) \\(R [0-9.]+\\) at 203\\.0\\.113\\.10\n")))
        return -1;
    return std::strtod(m[1].str().c_str(), nullptr);
}

TEST(VerdictNetns, RouterDecliningHalfItsEchoRequestsIsRateLimitedNotAnAlert) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::input, "icmp type echo-request numgen inc mod 2 == 0"));
    Home home;
    ASSERT_TRUE(home.ok);

    const std::string held =
        "203.0.113.10 [1]: Alert held back: 203.0.113.10 [1] " + kDash + " Hop #2 198.51.100.2 loses ";
    const std::string output = monitor_until(
        net, home, "--window 20 --interval 0.2 --hyst 1/1 --cooldown 5 --alert-hop 2 --confirm-downstream",
        {held, "state OK, loss begins at " + kDash + ", rate-limited hops 2"});
    // Hop 2 answers half of its echo requests, the server all of its own: no loss on the path.
    EXPECT_NE(output.find("\nRate-limited (loss not carried on): hop 2 (198.51.100.2)\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("\nLoss begins at: " + kDash + "\n"), std::string::npos) << output;
    EXPECT_GT(final_mos(output), 4.0) << output;
    // The breach at hop 2 is held back, said once, and never alerts.
    EXPECT_EQ(output.find("[ICMP ALERT]"), std::string::npos) << output;
    const auto first = output.find(held);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(held, first + 1), std::string::npos) << output;
}

TEST(VerdictNetns, LossForwardedToTheServerBeginsThereAndAlerts) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward,
                         "ip daddr 203.0.113.10 icmp type echo-request numgen inc mod 10 < 3"));
    Home home;
    ASSERT_TRUE(home.ok);

    const std::string alert = "203.0.113.10 [1]: [ICMP ALERT] 203.0.113.10 [1] " + kDash +
                              " Hop #3 203.0.113.10  " + kDash + " Loss ";
    const std::string output = monitor_until(
        net, home, "--window 20 --interval 0.2 --hyst 1/1 --cooldown 5 --alert-hop last --confirm-downstream",
        {alert, "state Trouble, loss begins at hop 3 (203.0.113.10)"});
    EXPECT_NE(output.find(alert), std::string::npos) << output;
    EXPECT_NE(output.find("\nLoss begins at: hop 3 (203.0.113.10)\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("Rate-limited"), std::string::npos) << output;
    const double mos = final_mos(output);
    EXPECT_GE(mos, 1.0) << output;
    EXPECT_LT(mos, 2.5) << output;
}

} // namespace
