// Where loss is real, end to end: corvane-cli monitor from the client of a client -> r1 -> r2 ->
// server topology, with nftables in r2 either declining half of the echo requests addressed to r2
// itself (forwarding everything) or dropping 30 % of the echo requests it forwards to the server.
// The drops are counted (numgen inc), not random, so that every window sees the same share.
#include "core/settings/app_settings.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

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

test::ShellResult monitor(const Topology& net, const Home& home, const std::string& options) {
    return test::shell("env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home.dir.string() + " ip netns exec " +
                       net.ns(Node::client) + " " + CORVANE_CLI_PATH + " monitor 203.0.113.10 " + options);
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

    const test::ShellResult run = monitor(net, home,
                                          "--window 20 --interval 0.2 --hyst 1/1 --cooldown 5 --alert-hop 2 "
                                          "--confirm-downstream --duration 15");
    EXPECT_EQ(run.rc, 0) << run.output;
    // Hop 2 answers half of its echo requests, the server all of its own: no loss on the path.
    EXPECT_NE(run.output.find("\nRate-limited (loss not carried on): hop 2 (198.51.100.2)\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\nLoss begins at: " + kDash + "\n"), std::string::npos) << run.output;
    EXPECT_GT(final_mos(run.output), 4.0) << run.output;
    // The breach at hop 2 is held back, said once, and never alerts.
    EXPECT_EQ(run.output.find("[ICMP ALERT]"), std::string::npos) << run.output;
    const std::string held =
        "203.0.113.10 [1]: Alert held back: 203.0.113.10 [1] " + kDash + " Hop #2 198.51.100.2 loses ";
    const auto first = run.output.find(held);
    EXPECT_NE(first, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(held, first + 1), std::string::npos) << run.output;
}

TEST(VerdictNetns, LossForwardedToTheServerBeginsThereAndAlerts) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward,
                         "ip daddr 203.0.113.10 icmp type echo-request numgen inc mod 10 < 3"));
    Home home;
    ASSERT_TRUE(home.ok);

    const test::ShellResult run = monitor(net, home,
                                          "--window 20 --interval 0.2 --hyst 1/1 --cooldown 5 --alert-hop "
                                          "last --confirm-downstream --duration 15");
    EXPECT_EQ(run.rc, 0) << run.output;
    EXPECT_NE(run.output.find("\nLoss begins at: hop 3 (203.0.113.10)\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Rate-limited"), std::string::npos) << run.output;
    const double mos = final_mos(run.output);
    EXPECT_GE(mos, 1.0) << run.output;
    EXPECT_LT(mos, 2.5) << run.output;
    EXPECT_NE(run.output.find("203.0.113.10 [1]: [ICMP ALERT] 203.0.113.10 [1] " + kDash +
                              " Hop #3 203.0.113.10  " + kDash + " Loss "),
              std::string::npos)
        << run.output;
}

} // namespace
