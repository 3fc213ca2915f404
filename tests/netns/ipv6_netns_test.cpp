// IPv6 end to end with the system's tools: corvane-cli trace and monitor run from the client of
// the dual-stack client -> r1 -> r2 -> server topology.
#include "core/netconfig/network_apply.h"
#include "core/platform/process.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "core/settings/app_settings.h"
#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"
#include "support/posix/netns_runner.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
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

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// A folder of the test's own: the home of a run, with its settings; removed at the end.
struct Home {
    explicit Home(const std::string& name, AppSettings settings = {})
        : dir(fs::temp_directory_path() / ("corvane_ipv6_" + name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir / ".config" / "Corvane");
        settings.csv_log_path = (dir / "corvane_log.csv").string();
        save_settings(settings, (dir / ".config" / "Corvane" / "corvane_settings.json").string());
    }
    ~Home() { fs::remove_all(dir); }
    // corvane-cli ARGS in the client's namespace with this home.
    std::string cli(const Topology& net, const std::string& args) const {
        return "env -u APPDATA -u XDG_CONFIG_HOME HOME=" + dir.string() + " ip netns exec " +
               net.ns(Node::client) + " " + CORVANE_CLI_PATH + " " + args;
    }
    fs::path dir;
};

struct DualStack {
    DualStack() { added = net.ok() && net.add_ipv6(); }
    Topology net;
    bool added = false;
};

TEST(Ipv6Netns, TraceListsEveryHop) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    const Home home("trace");
    const test::ShellResult run = test::shell(home.cli(d.net, "trace 2001:db8:4::2"));
    EXPECT_EQ(run.rc, 0) << run.output;
    EXPECT_EQ(run.output, "#1  2001:db8:1::1  \n#2  2001:db8:2::2  \n#3  2001:db8:4::2  \n");
}

// A name from a hosts file that only this run sees (a mount namespace of its own): with family
// IPv6 it is traced over IPv6, with IPv4 over IPv4.
TEST(Ipv6Netns, ANameIsTracedOverTheFamilyChosen) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    const Home home("name");
    const fs::path hosts = home.dir / "hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n203.0.113.10 server.corvane.test\n"
                            "2001:db8:4::2 server.corvane.test\n";
    auto traced = [&](const std::string& family) {
        return test::shell("unshare -m sh -c 'mount --bind " + hosts.string() + " /etc/hosts && " +
                           home.cli(d.net, "trace server.corvane.test --family " + family) + "'");
    };
    const test::ShellResult six = traced("6");
    EXPECT_EQ(six.rc, 0) << six.output;
    EXPECT_EQ(six.output, "#1  2001:db8:1::1  \n#2  2001:db8:2::2  \n#3  2001:db8:4::2  \n");
    const test::ShellResult four = traced("4");
    EXPECT_EQ(four.rc, 0) << four.output;
    EXPECT_EQ(four.output, "#1  192.0.2.1  \n#2  198.51.100.2  \n#3  203.0.113.10  \n");
    // Without the name in reach the run says so.
    const test::ShellResult none = test::shell(home.cli(d.net, "trace server.corvane.test --family 6"));
    EXPECT_EQ(none.rc, 2) << none.output;
    EXPECT_NE(none.output.find("cannot resolve server.corvane.test"), std::string::npos) << none.output;
}

// The Voice network with an IPv6 address only, reached through r1's link-local address: applied in
// the client's namespace, its address and default route appear on the client's interface, and the
// echoes of both engines to the IPv6 server and its routers leave from that address.
TEST(Ipv6Netns, AnIpv6ProfileIsAppliedAndItsAddressIsTheSourceOfIpv6Probes) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    ASSERT_EQ(d.net.exec(Node::r1, "ip addr add fe80::1/64 dev to-client nodad").rc, 0);
    ASSERT_EQ(d.net.exec(Node::client, "ip -6 route del default").rc, 0);
    AppSettings s;
    s.voice_local_ip6 = "2001:db8:1::50/64";
    s.voice_gateway6 = "fe80::1";
    s.voice_interface = "to-r1";
    WinNetConfigurator cfg({}, std::make_shared<test::NetnsRunner>(d.net.ns(Node::client)), linux_net_dialect());
    const ApplyOutcome applied = apply_networks(cfg, s);
    EXPECT_FALSE(applied.failed) << applied.text;
    EXPECT_NE(d.net.exec(Node::client, "ip -6 route show default").output.find("default via fe80::1 dev to-r1"),
              std::string::npos);
    // Usable once duplicate address detection has passed.
    const auto settled = [&] {
        const std::string a = d.net.exec(Node::client, "ip -6 addr show dev to-r1").output;
        return a.find("inet6 2001:db8:1::50/64 scope global") != std::string::npos &&
               a.find("tentative") == std::string::npos;
    };
    ASSERT_TRUE(test::wait_until(settled, 10s)) << d.net.exec(Node::client, "ip -6 addr show dev to-r1").output;

    ASSERT_TRUE(d.net.add_counter(Node::server, Topology::Chain::input, "from_profile",
                                  "ip6 saddr 2001:db8:1::50 icmpv6 type echo-request"));
    ASSERT_TRUE(d.net.add_counter(Node::server, Topology::Chain::input, "from_other",
                                  "ip6 saddr != 2001:db8:1::50 icmpv6 type echo-request"));
    ASSERT_TRUE(d.net.add_counter(Node::r1, Topology::Chain::input, "r1_from_profile",
                                  "ip6 saddr 2001:db8:1::50 icmpv6 type echo-request"));
    const Home home("profile", s);
    std::int64_t before = 0;
    for (const char* engine : {"system", "native"}) {
        SCOPED_TRACE(engine);
        const test::ShellResult run = test::shell(
            home.cli(d.net, std::string("monitor 2001:db8:4::2 --network Voice --engine ") + engine +
                                " --window 10 --interval 0.2 --duration 3 --no-live --no-history") +
            " 2>&1");
        EXPECT_EQ(run.rc, 0) << run.output;
        const std::int64_t from_profile = d.net.counter_packets(Node::server, "from_profile").value_or(0);
        EXPECT_GE(from_profile - before, 5) << run.output;
        before = from_profile;
    }
    EXPECT_EQ(d.net.counter_packets(Node::server, "from_other").value_or(-1), 0);
    EXPECT_GE(d.net.counter_packets(Node::r1, "r1_from_profile").value_or(0), 10);
}

// corvane-cli sip from the client to sipp on the server's IPv6 address, over UDP and TCP.
TEST(Ipv6Netns, SipOptionsToTheIpv6ServerGetItsOk) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    const std::string ns = d.net.ns(Node::server);
    std::vector<pid_t> sipps;
    for (const char* transport : {"u1", "t1"})
        sipps.push_back(test::spawn_server({"ip", "netns", "exec", ns, "sipp", "-sf",
                                            std::string(CORVANE_FIXTURES_DIR) + "/sip/uas_200.xml", "-i",
                                            "2001:db8:4::2", "-p", "5060", "-t", transport, "-nostdin"}));
    const bool listening = test::wait_until(
        [&] {
            return d.net.exec(Node::server, "ss -Hlnu 'sport = :5060'").output.find(":5060") != std::string::npos &&
                   d.net.exec(Node::server, "ss -Hlnt 'sport = :5060'").output.find(":5060") != std::string::npos;
        },
        20s);
    const Home home("sip");
    const test::ShellResult run =
        listening ? test::shell(home.cli(d.net, "sip 2001:db8:4::2 --port 5060 --proto Both --count 2 --interval 0.3 "
                                                "--timeout 3"))
                  : test::ShellResult{};
    for (pid_t pid : sipps) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ASSERT_TRUE(listening) << "sipp did not listen on [2001:db8:4::2]:5060";
    EXPECT_EQ(run.rc, 0) << run.output;
    int rows = 0;
    for (const auto& line : split(run.output, '\n')) {
        if (!line.starts_with("2001:db8:4::2\t"))
            continue;
        ++rows;
        EXPECT_TRUE(line.starts_with("2001:db8:4::2\t5060\t" + std::string(rows % 2 ? "UDP" : "TCP") + "\t0.0\t"))
            << line;
        EXPECT_TRUE(line.ends_with("\t200 OK")) << line;
    }
    EXPECT_EQ(rows, 4) << run.output;
}

// A quarter of the echo requests to the server dropped at the last router: the loss shows at the
// server only, the alert fires, and the log and the metrics carry the IPv6 addresses.
TEST(Ipv6Netns, LossAtTheServerAlertsWithIpv6AddressesInTheLogAndMetrics) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    ASSERT_TRUE(d.net.drop_random(Node::r2, Topology::Chain::forward, 25,
                                  "ip6 daddr 2001:db8:4::2 icmpv6 type echo-request"));
    const Home home("loss");
    const std::string d_ = home.dir.string();
    // The metrics are read while the run goes on, as soon as the server's loss shows in them.
    const std::string script =
        home.cli(d.net, "monitor 2001:db8:4::2 --engine system --window 20 --interval 0.2 --threshold 5 "
                        "--hyst 1/1 --duration 40 --no-live --metrics-listen 127.0.0.1:9464") +
        " > " + d_ +
        "/out.txt 2>&1 & "
        "for i in $(seq 1 300); do ip netns exec " +
        d.net.ns(Node::client) + " curl -s http://127.0.0.1:9464/metrics > " + d_ +
        "/metrics.txt; "
        "grep -q 'corvane_hop_window_loss_ratio{target=\"2001:db8:4::2 "
        "\\[1\\]\",hop=\"3\",ip=\"2001:db8:4::2\"} 0\\.[0-9]*[1-9]' " +
        d_ + "/metrics.txt && break; sleep 0.2; done; wait";
    const test::ShellResult run = test::shell(script);
    const std::string out = read_file(home.dir / "out.txt");
    const std::string metrics = read_file(home.dir / "metrics.txt");

    EXPECT_NE(
        out.find(" 2001:db8:4::2 [1]: [ICMP ALERT] 2001:db8:4::2 [1] \xE2\x80\x94 Hop #3 2001:db8:4::2 "),
        std::string::npos)
        << out;
    // The final table: no loss at either router, loss at the server.
    std::map<std::string, std::vector<std::string>> row_of;
    for (const auto& line : split(out, '\n')) {
        const auto cells = split(line, '\t');
        if (cells.size() == 11 && !cells[0].empty() && std::isdigit(static_cast<unsigned char>(cells[0][0])))
            row_of[cells[1]] = cells;
    }
    ASSERT_EQ(row_of.size(), 3u) << out;
    for (const char* router : {Topology::r1_ip6, Topology::r2_ip6}) {
        ASSERT_TRUE(row_of.count(router)) << out;
        EXPECT_EQ(row_of[router][10], "0.0") << router << "\n" << out;
    }
    ASSERT_TRUE(row_of.count(Topology::server_ip6)) << out;
    EXPECT_NE(row_of[Topology::server_ip6][10], "0.0") << out;

    const std::string log = read_file(home.dir / "corvane_log.csv");
    EXPECT_NE(log.find(",icmp,2001:db8:4::2 [1],3,2001:db8:4::2,ICMP-ALERT,"), std::string::npos) << log;

    for (const char* ip : {Topology::r1_ip6, Topology::r2_ip6, Topology::server_ip6})
        EXPECT_NE(metrics.find(std::string("corvane_hop_info{target=\"2001:db8:4::2 [1]\",hop=\"") +
                               (ip == Topology::r1_ip6   ? "1"
                                : ip == Topology::r2_ip6 ? "2"
                                                         : "3") +
                               "\",ip=\"" + ip + "\""),
                  std::string::npos)
            << ip << "\n"
            << metrics;
    for (const char* router : {"hop=\"1\",ip=\"2001:db8:1::1\"} 0\n", "hop=\"2\",ip=\"2001:db8:2::2\"} 0\n"})
        EXPECT_NE(
            metrics.find(std::string("corvane_hop_window_loss_ratio{target=\"2001:db8:4::2 [1]\",") + router),
            std::string::npos)
            << router << "\n"
            << metrics;
    const std::string server_loss =
        "corvane_hop_window_loss_ratio{target=\"2001:db8:4::2 [1]\",hop=\"3\",ip=\"2001:db8:4::2\"} ";
    const auto at = metrics.find(server_loss);
    ASSERT_NE(at, std::string::npos) << metrics;
    EXPECT_GT(std::stod(metrics.substr(at + server_loss.size())), 0.0) << metrics;
    EXPECT_EQ(run.rc, 0) << run.output << out;

    // The history database keeps the rounds under the target's key and the hops' addresses.
    const test::ShellResult exported =
        test::shell("env -u APPDATA -u XDG_CONFIG_HOME HOME=" + d_ + " " + CORVANE_CLI_PATH +
                    " history export --target '2001:db8:4::2 [1]' 2>&1");
    EXPECT_EQ(exported.rc, 0) << exported.output;
    for (const char* ip : {Topology::r1_ip6, Topology::r2_ip6, Topology::server_ip6})
        EXPECT_NE(exported.output.find(std::string(",2001:db8:4::2 [1],2001:db8:4::2,") +
                                       (ip == Topology::r1_ip6   ? "1"
                                        : ip == Topology::r2_ip6 ? "2"
                                                                 : "3") +
                                       "," + ip + ","),
                  std::string::npos)
            << ip << "\n"
            << exported.output.substr(0, 2000);
}

// Without an IPv6 route the system's ping cannot send: the rounds are unsent, not lost, while the
// gateway on the link still answers.
TEST(Ipv6Netns, ARequestWithoutARouteIsUnsentNotLost) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    const auto r = d.net.exec(Node::client, "ip -6 route del default");
    ASSERT_EQ(r.rc, 0) << r.output;
    std::vector<std::shared_ptr<HopMonitor>> monitors;
    for (const char* ip : {Topology::server_ip6, Topology::r1_ip6}) {
        auto m = HopMonitor::create(HopInfo{1, ip, ""}, 5, 0.2, 3000, std::nullopt, system_runner(),
                                    linux_dialect());
        ASSERT_TRUE(d.net.run_in(Node::client, [&] { m->start(); }));
        monitors.push_back(m);
    }
    const auto& server = monitors[0];
    const auto& gateway = monitors[1];
    EXPECT_TRUE(test::wait_until([&] { return server->stats().win_unsent >= 3; }, 30s))
        << server->stats().win_unsent;
    EXPECT_EQ(server->recv.load(), 0);
    EXPECT_TRUE(test::wait_until([&] { return gateway->recv.load() >= 3; }, 30s));
    EXPECT_EQ(gateway->stats().win_unsent, 0);
    for (auto& m : monitors)
        m->running = false;
    for (auto& m : monitors)
        EXPECT_TRUE(m->join(5s));
}

// A router added under a running monitor: the re-trace finds the new IPv6 path and the change is
// told with its addresses.
TEST(Ipv6Netns, ARouterAddedUnderTheMonitorIsARouteChange) {
    CORVANE_NEED_NETNS();
    DualStack d;
    ASSERT_TRUE(d.added) << d.net.error();
    const Home home("retrace");
    const std::string out = (home.dir / "out.txt").string();
    std::thread run([&] {
        test::shell(home.cli(d.net,
                             "monitor 2001:db8:4::2 --retrace 5 --window 10 --interval 0.5 --alert-hop last "
                             "--duration 40 --no-live") +
                    " > " + out + " 2>&1");
    });
    const bool traced =
        test::wait_until([&] { return read_file(out).find("Discovered 3 hops") != std::string::npos; }, 60s);
    EXPECT_TRUE(traced) << read_file(out);
    const bool inserted = traced && d.net.insert_router();
    EXPECT_TRUE(inserted) << d.net.error();
    if (inserted)
        for (const char* ip : {Topology::r3_ip6, Topology::r2_via_r3_ip6, Topology::server_ip6})
            d.net.exec(Node::client, std::string("ping -6 -n -c 1 -W 2 ") + ip);
    run.join();
    const std::string text = read_file(out);
    EXPECT_NE(text.find(" 2001:db8:4::2 [1]: Route changed: #2 2001:db8:2::2 \u2192 2001:db8:5::2, "
                        "#3 2001:db8:4::2 \u2192 2001:db8:6::2, #4 (none) \u2192 2001:db8:4::2; "
                        "alert hop #3 \u2192 #4.\n"),
              std::string::npos)
        << text;
}

} // namespace
