// corvane-cli monitor following paths: run from the client of a client -> r1 -> r2 -> server
// topology while the route changes under it, stays the same, or a target cannot be traced for a
// while or ever. Standard output always goes to a pipe, as under systemd.
#include "core/settings/app_settings.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// The rows of the hop table printed at the end: hop, ip, ... sent (column 10).
std::vector<std::vector<std::string>> hop_rows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : split(out, '\n')) {
        auto cells = split(line, '\t');
        if (cells.size() == 11 && !cells[0].empty() && std::isdigit(static_cast<unsigned char>(cells[0][0])))
            rows.push_back(std::move(cells));
    }
    return rows;
}

// One corvane-cli monitor run in the client's namespace, in the background, with its own home
// folder and log; stdout through a pipe into out.txt, stderr into err.txt.
class CliRun {
public:
    CliRun(const Topology& net, const std::string& args)
        : dir_(fs::temp_directory_path() /
               ("corvane_cli_retrace_" + std::to_string(::getpid()) + "_" + std::to_string(++runs_))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / ".config" / "Corvane");
        AppSettings settings;
        settings.csv_log_path = (dir_ / "corvane_log.csv").string();
        save_settings(settings, (dir_ / ".config" / "Corvane" / "corvane_settings.json").string());
        const std::string d = dir_.string();
        const std::string command =
            "( sh -c 'echo $$ > " + d + "/pid; exec env -u APPDATA -u XDG_CONFIG_HOME HOME=" + d +
            " ip netns exec " + net.ns(Node::client) + " " + CORVANE_CLI_PATH + " monitor " + args + "' 2>" +
            d + "/err.txt; echo $? > " + d + "/rc ) | cat > " + d + "/out.txt";
        thread_ = std::thread([command] { test::shell(command); });
    }
    ~CliRun() {
        if (!ended())
            signal(SIGKILL);
        if (thread_.joinable())
            thread_.join();
        fs::remove_all(dir_);
    }

    std::string out() const { return read_file(dir_ / "out.txt"); }
    std::string err() const { return read_file(dir_ / "err.txt"); }
    std::string log() const { return read_file(dir_ / "corvane_log.csv"); }
    bool ended() const { return fs::exists(dir_ / "rc") && !read_file(dir_ / "rc").empty(); }

    bool signal(int sig) const {
        const std::string pid = read_file(dir_ / "pid");
        return !pid.empty() && ::kill(std::stoi(pid), sig) == 0;
    }
    // Waits for the end of the run and gives its exit code (-1 when it did not end in time).
    int wait(std::chrono::milliseconds limit) {
        if (!test::wait_until([&] { return ended(); }, limit))
            return -1;
        thread_.join();
        return std::stoi(read_file(dir_ / "rc"));
    }
    // Asks the run to stop as a service manager would, and waits for its end.
    int stop() {
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(dir_ / "pid"); }, 10s));
        signal(SIGTERM);
        return wait(30s);
    }

private:
    static inline int runs_ = 0;
    fs::path dir_;
    std::thread thread_;
};

// The traces that reached r1 since the counter was added: each sends three probes there that
// r1 answers with time exceeded (hop monitors send echo requests only).
bool count_traces(Topology& net) {
    return net.add_counter(Node::r1, Topology::Chain::output, "traces", "icmp type time-exceeded");
}
std::int64_t traces(const Topology& net) {
    return net.counter_packets(Node::r1, "traces").value_or(0) / 3;
}

// What systemd's journal receives must read as text: no control byte but the line end and the
// tab between table cells.
void expect_plain_text(const std::string& text, const char* what) {
    for (unsigned char c : text)
        if (c < 0x20 && c != '\n' && c != '\t') {
            ADD_FAILURE() << what << " holds the control byte " << static_cast<int>(c) << ":\n" << text;
            return;
        }
}

TEST(CliRetrace, ARouterAddedUnderTheMonitorMovesTheHopMonitors) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    CliRun run(net, "203.0.113.10 --retrace 10 --window 10 --interval 0.5 --alert-hop last "
                    "--metrics-listen 127.0.0.1:9464");
    ASSERT_TRUE(
        test::wait_until([&] { return run.err().find("Discovered 3 hops") != std::string::npos; }, 60s))
        << run.err();
    ASSERT_TRUE(net.insert_router()) << net.error();
    // Address resolution on the new links before the next re-trace, so that it sees every hop.
    for (const char* ip : {Topology::r3_ip, Topology::r2_via_r3_ip, Topology::server_ip})
        net.exec(Node::client, std::string("ping -n -c 1 -W 2 ") + ip);
    ASSERT_TRUE(net.add_counter(Node::r3, Topology::Chain::input, "echo_r3", "icmp type echo-request"));

    // Within one re-trace: the change is entered, and r3 is pinged by its new monitor.
    ASSERT_TRUE(test::wait_until([&] { return run.out().find("Route changed") != std::string::npos; }, 30s))
        << run.out() << run.err();
    EXPECT_TRUE(
        test::wait_until([&] { return net.counter_packets(Node::r3, "echo_r3").value_or(0) >= 3; }, 30s));
    // The metrics published by the tick after the change.
    std::string metrics;
    EXPECT_TRUE(test::wait_until(
        [&] {
            metrics = net.exec(Node::client, "curl -s http://127.0.0.1:9464/metrics").output;
            return metrics.find("corvane_target_hops{target=\"203.0.113.10 [1]\"} 4") != std::string::npos;
        },
        30s))
        << metrics;
    EXPECT_NE(metrics.find("corvane_path_changes_total{target=\"203.0.113.10 [1]\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("corvane_target_traced{target=\"203.0.113.10 [1]\"} 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(run.stop(), 0) << run.err();

    const std::string out = run.out();
    EXPECT_EQ(count(out, "Route changed"), 1u) << out;
    EXPECT_NE(out.find(" 203.0.113.10 [1]: Route changed: #2 198.51.100.2 \u2192 198.51.100.6, "
                       "#3 203.0.113.10 \u2192 198.51.100.10, #4 (none) \u2192 203.0.113.10; "
                       "alert hop #3 \u2192 #4.\n"),
              std::string::npos)
        << out;
    const std::string log = run.log();
    EXPECT_EQ(count(log, ",analysis,203.0.113.10 [1],,,,,,,,,,,,,analysis,\"Route changed: "), 1u) << log;

    // The old r2 address is no longer monitored; the server's monitor went on (more rounds than
    // the monitor of r3, which began with the change).
    const auto rows = hop_rows(out);
    ASSERT_EQ(rows.size(), 4u) << out;
    const std::vector<std::string> ips{rows[0][1], rows[1][1], rows[2][1], rows[3][1]};
    EXPECT_EQ(ips, (std::vector<std::string>{Topology::r1_ip, Topology::r3_ip, Topology::r2_via_r3_ip,
                                             Topology::server_ip}));
    EXPECT_EQ(rows[3][0], "4");
    EXPECT_GT(std::stoll(rows[3][9]), std::stoll(rows[1][9])) << out;
    expect_plain_text(out, "standard output");
}

// A destination that loses most replies, then none at all, then answers again, behind a router
// that answers only half of traceroute's probes: traces then find the server one or more hops
// further out, or miss a hop, and early re-traces run when the loss begins. None of it is a
// route change.
TEST(CliRetrace, LossAtTheDestinationAndAFlakyRouterMakeNoRouteChange) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(count_traces(net));
    CliRun run(net, "203.0.113.10 --retrace 10 --window 10 --interval 0.5 --alert-hop last "
                    "--metrics-listen 127.0.0.1:9464");
    ASSERT_TRUE(
        test::wait_until([&] { return run.err().find("Discovered 3 hops") != std::string::npos; }, 60s))
        << run.err();
    // r2 answers half of the probes from here on (the first trace saw it).
    ASSERT_TRUE(net.drop_random(Node::r2, Topology::Chain::output, 50, "icmp type time-exceeded"));
    const std::int64_t before = traces(net);
    ASSERT_TRUE(net.drop_random(Node::server, Topology::Chain::input, 60));
    EXPECT_TRUE(test::wait_until([&] { return traces(net) >= before + 3; }, 60s)) << run.err();
    ASSERT_TRUE(net.clear_rules(Node::server));
    ASSERT_TRUE(net.drop(Node::server, Topology::Chain::input, ""));
    EXPECT_TRUE(test::wait_until([&] { return traces(net) >= before + 5; }, 60s)) << run.err();
    ASSERT_TRUE(net.clear_rules(Node::server));
    EXPECT_TRUE(test::wait_until([&] { return traces(net) >= before + 7; }, 60s)) << run.err();

    const std::string metrics = net.exec(Node::client, "curl -s http://127.0.0.1:9464/metrics").output;
    EXPECT_NE(metrics.find("corvane_path_changes_total{target=\"203.0.113.10 [1]\"} 0\n"), std::string::npos)
        << metrics;
    EXPECT_EQ(run.stop(), 0) << run.err();
    EXPECT_EQ(run.out().find("Route changed"), std::string::npos) << run.out();
    const auto rows = hop_rows(run.out());
    ASSERT_EQ(rows.size(), 3u) << run.out();
    EXPECT_EQ(rows[2][1], Topology::server_ip);
}

TEST(CliRetrace, AStablePathOverManyRetracesMakesNoEntry) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(count_traces(net));
    CliRun run(net, "203.0.113.10 --retrace 1 --window 10 --interval 0.5");
    EXPECT_TRUE(test::wait_until([&] { return traces(net) >= 6; }, 60s)) << run.err();
    EXPECT_EQ(run.stop(), 0) << run.err();
    EXPECT_EQ(run.out().find("Route changed"), std::string::npos) << run.out();
    EXPECT_EQ(hop_rows(run.out()).size(), 3u) << run.out();
}

TEST(CliRetrace, ATargetThatComesUpLateIsMonitored) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    // Nothing of the trace leaves the client: it finds no hop at all.
    ASSERT_TRUE(net.drop(Node::client, Topology::Chain::output, "ip daddr 203.0.113.10"));
    CliRun run(net, "203.0.113.10 --retrace 10 --window 10 --interval 0.5");
    // Retried on its back-off (at most the re-trace interval here) while it stays unreachable.
    ASSERT_TRUE(
        test::wait_until([&] { return count(run.err(), "Trace failed for 203.0.113.10 [1]") >= 3; }, 90s))
        << run.err();
    EXPECT_NE(run.err().find("next try in 10 s"), std::string::npos) << run.err();
    ASSERT_TRUE(net.clear_rules(Node::client));
    ASSERT_TRUE(
        test::wait_until([&] { return run.err().find("Discovered 3 hops") != std::string::npos; }, 60s))
        << run.err();
    EXPECT_EQ(run.stop(), 0) << run.err();
    EXPECT_EQ(hop_rows(run.out()).size(), 3u) << run.out();
    EXPECT_EQ(run.err().find("Never traced"), std::string::npos) << run.err();
}

TEST(CliRetrace, ATargetThatNeverTracesEndsTheRunWithExitThreeAndTheJournalGetsPlainText) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::client, Topology::Chain::output, "ip daddr 203.0.113.99"));
    // The server does not answer pings: the other target alerts, which rings the bell on a terminal.
    ASSERT_TRUE(net.drop_echo_requests(Node::server));
    CliRun run(
        net, "203.0.113.10 203.0.113.99 --retrace 5 --window 10 --interval 0.2 --hyst 1/1 --alert-hop last");
    ASSERT_TRUE(test::wait_until([&] { return run.out().find("[ICMP ALERT]") != std::string::npos; }, 60s))
        << run.out() << run.err();
    ASSERT_TRUE(
        test::wait_until([&] { return count(run.err(), "Trace failed for 203.0.113.99 [1]") >= 2; }, 60s))
        << run.err();
    EXPECT_EQ(run.stop(), 3) << run.err();
    EXPECT_NE(run.err().find("Never traced: 203.0.113.99 [1]\n"), std::string::npos) << run.err();
    expect_plain_text(run.out(), "standard output");
    expect_plain_text(run.err(), "standard error");
}

} // namespace
