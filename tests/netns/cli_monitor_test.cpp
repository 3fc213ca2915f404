// corvane-cli monitor end to end: run from the client of a client -> r1 -> r2 -> server topology
// while the server drops every echo request, with a webhook receiver in the client's namespace.
#include "core/settings/app_settings.h"
#include "support/posix/http_receiver.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A home folder of the test's own for one monitor run, with its settings folder; removed at the end.
struct Home {
    explicit Home(const std::string& name)
        : dir(fs::temp_directory_path() / ("corvane_cli_monitor_" + name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir / ".config" / "Corvane");
    }
    ~Home() { fs::remove_all(dir); }
    std::string settings_path() const { return (dir / ".config" / "Corvane" / "corvane_settings.json").string(); }
    // corvane-cli monitor ARGS run in the client's namespace with this home.
    std::string monitor(const Topology& net, const std::string& args) const {
        return "env -u APPDATA -u XDG_CONFIG_HOME HOME=" + dir.string() + " ip netns exec " + net.ns(Node::client) +
               " " + CORVANE_CLI_PATH + " monitor " + args;
    }
    fs::path dir;
};

TEST(CliMonitor, LossAtTheAlertHopRaisesAWebhookAlertAndLogRows) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop_echo_requests(Node::server));

    const Home home("alert");

    // The receiver's process lives in the client's namespace, where the monitor's loopback is.
    std::unique_ptr<test::HttpReceiver> receiver;
    ASSERT_TRUE(net.run_in(Node::client, [&] { receiver = std::make_unique<test::HttpReceiver>(); }));
    ASSERT_TRUE(receiver && receiver->ok());

    AppSettings settings;
    settings.csv_log_path = (home.dir / "corvane_log.csv").string();
    settings.webhook_url = receiver->url("/hook");
    ASSERT_FALSE(save_settings(settings, home.settings_path()));

    const std::string command = home.monitor(net, "203.0.113.10 --window 10 --interval 0.2 --hyst 1/1 --cooldown 5"
                                                   " --alert-hop last --duration 20");
    const test::ShellResult run = test::shell(command);
    EXPECT_EQ(run.rc, 0) << run.output;
    EXPECT_NE(run.output.find("] 203.0.113.10 [1]: [ICMP ALERT] 203.0.113.10 [1] \xE2\x80\x94 Hop #3 203.0.113.10  "
                              "\xE2\x80\x94 Loss 100.0%  Avg None  p95 None  jitter None"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("hop\tip\tname\tasn\torg\twinLoss%"), std::string::npos) << run.output;

    const auto requests = receiver->requests();
    ASSERT_FALSE(requests.empty()) << run.output;
    const std::string& body = requests.front().body;
    EXPECT_EQ(body.rfind("{\"text\": \":rotating_light: *Corvane Alert* \\u2014 203.0.113.10 [1]\\n"
                         "[ICMP ALERT] 203.0.113.10 [1] \\u2014 Hop #3 203.0.113.10  \\u2014 Loss 100.0%  Avg None"
                         "  p95 None  jitter None\\n```\\nhop  ip               org ",
                         0),
              0u)
        << body;
    EXPECT_EQ(body.substr(body.size() - 5), "```\"}") << body;

    const std::string log = read_file(home.dir / "corvane_log.csv");
    EXPECT_EQ(log.rfind("timestamp,type,target,hop_or_port,ip,proto,name_or_status,asn,org,win_loss%,avg_rtt_ms,"
                        "p95_rtt_ms,jitter_ms,sent_total,loss_total%,event,analysis\r\n",
                        0),
              0u);
    EXPECT_NE(log.find(",analysis,203.0.113.10 [1],,,,,,,,,,,,,analysis,"), std::string::npos) << log;
    EXPECT_NE(log.find(",icmp,203.0.113.10 [1],3,203.0.113.10,ICMP-ALERT,,,,100.0,,,,"), std::string::npos) << log;
    EXPECT_NE(log.find(",alert,ICMP alert\r\n"), std::string::npos) << log;
}

// Without --alert-hop the destination is the alert hop: loss at the server alone raises the alert.
TEST(CliMonitor, WithoutAnAlertHopTheDestinationIsWatched) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop_random(Node::server, Topology::Chain::input, 30, "icmp type echo-request"));

    const Home home("destination");
    AppSettings settings;
    settings.csv_log_path = (home.dir / "corvane_log.csv").string();
    ASSERT_FALSE(save_settings(settings, home.settings_path()));

    const test::ShellResult run =
        test::shell(home.monitor(net, "203.0.113.10 --window 10 --interval 0.2 --hyst 1/1 --duration 15 --no-live"));
    EXPECT_EQ(run.rc, 0) << run.output;
    EXPECT_NE(run.output.find("] 203.0.113.10 [1]: [ICMP ALERT] 203.0.113.10 [1] \xE2\x80\x94 Hop #3 203.0.113.10 "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Hop #1 "), std::string::npos) << run.output;
}

} // namespace
