// corvane-cli monitor end to end: run from the client of a client -> r1 -> r2 -> server topology
// while the server drops every echo request, with a webhook receiver in the client's namespace.
#include "core/settings/app_settings.h"
#include "support/posix/http_receiver.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <map>
#include <sstream>
#include <vector>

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
    std::string monitor(const Topology& net, const std::string& args, const std::string& env = "") const {
        return "env -u APPDATA -u XDG_CONFIG_HOME -u CORVANE_PROBE_ENGINE HOME=" + dir.string() + " " + env +
               " ip netns exec " + net.ns(Node::client) + " " + CORVANE_CLI_PATH + " monitor " + args;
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

// The "sent" cell of each hop in the hop table printed at the end of a run, by hop number.
std::map<std::string, int> sent_by_hop(const std::string& output) {
    std::map<std::string, int> sent;
    std::istringstream lines(output);
    bool in_table = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("hop\tip\t", 0) == 0) {
            in_table = true;
            continue;
        }
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');)
            cells.push_back(cell);
        if (!in_table || cells.size() != 11)
            in_table = false;
        else
            sent[cells[0]] = std::stoi(cells[9]);
    }
    return sent;
}

// With 20 % loss at the server, the monitor's default engine (native on Linux) keeps the server's
// echoes on time: it sends nearly as many as to the clean first router. "system" named by the
// option, the variable or the settings file keeps the system ping, whose lost rounds wait for
// their time-out first.
TEST(CliMonitor, NativeByDefaultKeepsALossyHopOnTimeAndANamedSystemEngineStays) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop_random(Node::server, Topology::Chain::input, 20, "icmp type echo-request"));
    struct Case {
        const char* name;
        const char* args;
        const char* env;
        bool named_in_file;
        bool native;
    };
    for (const Case& c : std::vector<Case>{
             {"default", "", "", false, true},
             {"--engine", "--engine system", "", false, false},
             {"variable", "", "CORVANE_PROBE_ENGINE=system", false, false},
             {"settings file", "", "", true, false},
         }) {
        SCOPED_TRACE(c.name);
        const Home home(std::string("engine_") + (c.native ? "native" : "system"));
        AppSettings settings;
        settings.csv_log_path = (home.dir / "corvane_log.csv").string();
        settings.probe_engine_named = c.named_in_file;
        ASSERT_FALSE(save_settings(settings, home.settings_path()));
        const test::ShellResult run = test::shell(
            home.monitor(net, std::string("203.0.113.10 --interval 0.2 --duration 20 --no-live --no-history ") + c.args,
                         c.env));
        ASSERT_EQ(run.rc, 0) << run.output;
        const auto sent = sent_by_hop(run.output);
        ASSERT_TRUE(sent.count("1") && sent.count("3")) << run.output;
        ASSERT_GT(sent.at("1"), 50) << run.output;
        const double share = static_cast<double>(sent.at("3")) / sent.at("1");
        std::cout << c.name << ": the server's monitor sent " << sent.at("3") << " echoes, the first router's "
                  << sent.at("1") << "\n";
        if (c.native)
            EXPECT_GE(share, 0.9) << run.output;
        else
            EXPECT_LT(share, 0.8) << run.output;
        EXPECT_EQ(run.output.find("Native ICMP unavailable"), std::string::npos) << run.output;
    }
}

// --voice-class: r2 clears the marking of what it forwards, which the run says as it happens and in
// the voice class table at the end, apart from the echo figures.
TEST(CliMonitor, VoiceClassSaysWhereTheMarkingWasCleared) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    const auto r = net.exec(Node::r2, "iptables -t mangle -A FORWARD -j DSCP --set-dscp 0");
    ASSERT_EQ(r.rc, 0) << r.output;

    const Home home("voice_class");
    std::unique_ptr<test::HttpReceiver> receiver;
    ASSERT_TRUE(net.run_in(Node::client, [&] { receiver = std::make_unique<test::HttpReceiver>(); }));
    ASSERT_TRUE(receiver && receiver->ok());
    AppSettings settings;
    settings.csv_log_path = (home.dir / "corvane_log.csv").string();
    settings.webhook_url = receiver->url("/hook");
    ASSERT_FALSE(save_settings(settings, home.settings_path()));

    const test::ShellResult run = test::shell(
        home.monitor(net, "203.0.113.10 --voice-class --interval 0.5 --duration 6 --no-live --no-history"));
    EXPECT_EQ(run.rc, 0) << run.output;
    EXPECT_NE(run.output.find("]: voice class EF cleared at hop 3 (EF cleared between hop 2 (198.51.100.2) and "
                              "hop 3 (203.0.113.10))"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("hop\tip\tdscp\tecn\twinLoss%\tavgRTT\tp95RTT\tjitter\tsent\ttotalLoss%\n"
                              "1\t192.0.2.1\tEF\t0\t0.0\t"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\n3\t203.0.113.10\tDF\t0\t0.0\t"), std::string::npos) << run.output;
    // The "marking cleared" alert: once in the history, once to the webhook.
    const std::string alert = "[MARKING CLEARED] 203.0.113.10 [1] \xE2\x80\x94 EF cleared between hop 2 "
                              "(198.51.100.2) and hop 3 (203.0.113.10)";
    const auto first = run.output.find("]: " + alert);
    EXPECT_NE(first, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("]: " + alert, first + 1), std::string::npos) << run.output;
    const auto requests = receiver->requests();
    ASSERT_EQ(requests.size(), 1u) << run.output;
    EXPECT_NE(requests.front().body.find("[MARKING CLEARED] 203.0.113.10 [1] \\u2014 EF cleared between hop 2"),
              std::string::npos)
        << requests.front().body;

    const test::ShellResult bad = test::shell(home.monitor(net, "203.0.113.10 --voice-class --voice-dscp XX"));
    EXPECT_EQ(bad.rc, 2) << bad.output;
    EXPECT_NE(bad.output.find("--voice-dscp takes a DSCP name"), std::string::npos) << bad.output;
}

} // namespace
