// The native ICMP engine against real routers, from the client of a client -> r1 -> r2 -> server
// topology: over an ICMP datagram socket (ping_group_range open in the client's namespace) and
// over the shared raw socket (range closed), side by side with the system engine.
#include "core/platform/icmp.h"
#include "core/platform/process.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

using namespace corvane;
using corvane::test::Topology;
using corvane::test::wait_until;
using Node = Topology::Node;
using Chain = Topology::Chain;
using namespace std::chrono_literals;

namespace {

const std::vector<HopInfo> kPath{{1, "192.0.2.1", ""}, {2, "198.51.100.2", ""}, {3, "203.0.113.10", ""}};
// Generous, so that a reply which a busy machine delays still counts: only dropped echoes are lost.
constexpr int kReplyTimeoutMs = 3000;

enum class Path { datagram, raw };

std::string path_name(const ::testing::TestParamInfo<Path>& p) {
    return p.param == Path::datagram ? "DatagramSocket" : "RawSocket";
}

// A topology whose client admits (or refuses) ICMP datagram sockets, and the native engine opened
// inside the client.
class NativeIcmp : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        CORVANE_NEED_NETNS();
        net = std::make_unique<Topology>();
        ASSERT_TRUE(net->ok()) << net->error();
        const std::string range = GetParam() == Path::datagram ? "0 2147483647" : "1 0";
        const auto r = net->exec(Node::client, "sysctl -qw net.ipv4.ping_group_range='" + range + "'");
        ASSERT_EQ(r.rc, 0) << r.output;
        ASSERT_TRUE(net->run_in(Node::client, [&] { opened = open_icmp_engine(); }));
        ASSERT_TRUE(opened.engine) << opened.why_not;
        EXPECT_STREQ(opened.engine->path(), GetParam() == Path::datagram ? "datagram socket" : "raw socket");
    }

    void TearDown() override {
        for (auto& m : monitors)
            m->running = false;
        for (auto& m : monitors)
            EXPECT_TRUE(m->join(5s)) << "monitor of " << m->hop.ip << " did not end";
    }

    // A monitor started inside the client; `native` false: the system engine.
    std::shared_ptr<HopMonitor> add(const HopInfo& hop, bool native, std::optional<std::string> local_ip = {}) {
        auto m = HopMonitor::create(hop, 5, 0.2, kReplyTimeoutMs, std::move(local_ip), system_runner(),
                                    linux_dialect(), native ? opened.engine : nullptr);
        if (net->run_in(Node::client, [&] { m->start(); }))
            monitors.push_back(m);
        else
            ADD_FAILURE() << "could not enter the client namespace";
        return m;
    }

    std::unique_ptr<Topology> net;
    IcmpOpenResult opened;
    std::vector<std::shared_ptr<HopMonitor>> monitors;
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

// The rows of `corvane-cli ping`: the heading, then per round six cells with no loss, a time, and
// the round's number.
void expect_clean_rows(const std::string& output, int rounds) {
    const auto lines = split(output, '\n');
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(rounds + 2)) << output; // the last one empty
    EXPECT_EQ(lines[0], "winLoss%\tavgRTT\tp95RTT\tjitter\tsent\ttotalLoss%");
    for (int i = 1; i <= rounds; ++i) {
        const auto cells = split(lines[i], '\t');
        ASSERT_EQ(cells.size(), 6u) << lines[i];
        EXPECT_EQ(cells[0], "0.0") << lines[i];
        EXPECT_FALSE(cells[1].empty()) << lines[i];
        EXPECT_FALSE(cells[2].empty()) << lines[i];
        EXPECT_EQ(cells[3].empty(), i == 1) << lines[i]; // jitter needs two times
        EXPECT_EQ(cells[4], std::to_string(i)) << lines[i];
        EXPECT_EQ(cells[5], "0.0") << lines[i];
    }
}

bool window_full_and_clean(const HopMonitor& m) {
    const ProbeStats s = m.stats();
    return s.win_sent == m.window && s.win_loss == 0.0;
}

TEST_P(NativeIcmp, GivesTheSameLossPerHopAsTheSystemEngine) {
    std::vector<std::shared_ptr<HopMonitor>> native, system;
    for (const auto& h : kPath) {
        native.push_back(add(h, true));
        system.push_back(add(h, false));
    }
    ASSERT_EQ(monitors.size(), 6u);
    ASSERT_TRUE(wait_until([&] {
        for (const auto& m : monitors)
            if (!window_full_and_clean(*m))
                return false;
        return true;
    }, 30s)) << "windows did not fill with replies";
    for (const auto& m : native)
        for (const ProbeSample& sample : m->samples_copy()) {
            ASSERT_TRUE(sample.rtt.has_value()) << m->hop.ip;
            EXPECT_GE(*sample.rtt, 1) << m->hop.ip; // whole ms, at least 1
        }

    ASSERT_TRUE(net->drop_echo_requests(Node::server));
    std::int64_t before[6];
    for (std::size_t i = 0; i < 6; ++i)
        before[i] = monitors[i]->recorded.load();
    ASSERT_TRUE(wait_until([&] { return native[2]->stats().win_loss == 100.0 && system[2]->stats().win_loss == 100.0; },
                           60s))
        << "server win_loss: native " << native[2]->stats().win_loss << ", system " << system[2]->stats().win_loss;
    // Every router window holds only rounds taken while the server dropped its echoes.
    ASSERT_TRUE(wait_until([&] {
        for (std::size_t i = 0; i < 6; ++i)
            if (monitors[i]->recorded.load() - before[i] < 5)
                return false;
        return true;
    }, 60s));
    // Totals are read once every monitor has ended: a round in flight is counted as sent but not
    // yet as received, which reads as loss until it ends.
    TearDown();
    monitors.clear();
    const char* engine_name = "native engine";
    for (const auto& engine : {native, system}) {
        SCOPED_TRACE(engine_name);
        engine_name = "system engine";
        const ProbeStats server = engine[2]->stats();
        EXPECT_EQ(server.win_loss, 100.0);
        EXPECT_FALSE(server.avg_rtt.has_value());
        EXPECT_GT(server.loss_total, 0.0);
        for (int i : {0, 1}) {
            EXPECT_EQ(engine[i]->stats().win_loss, 0.0) << engine[i]->hop.ip;
            EXPECT_EQ(engine[i]->stats().loss_total, 0.0) << engine[i]->hop.ip;
        }
    }
}

TEST_P(NativeIcmp, SendsFromTheSourceAddress) {
    ASSERT_TRUE(net->add_client_address("192.0.2.3/24"));
    const std::string echo = " icmp type echo-request";
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "from_first", "ip saddr 192.0.2.2" + echo));
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "from_second", "ip saddr 192.0.2.3" + echo));

    auto plain = add(kPath[2], true);
    auto sourced = add(kPath[2], true, std::string(" 192.0.2.3\t"));
    ASSERT_TRUE(wait_until([&] { return plain->recorded.load() >= 3 && sourced->recorded.load() >= 3; }, 30s));
    TearDown();
    monitors.clear();

    EXPECT_EQ(plain->sent.load(), plain->recv.load());
    EXPECT_EQ(sourced->sent.load(), sourced->recv.load());
    EXPECT_EQ(net->counter_packets(Node::server, "from_first"), plain->sent.load());
    EXPECT_EQ(net->counter_packets(Node::server, "from_second"), sourced->sent.load());
}

TEST_P(NativeIcmp, ErrorReportsAndSilenceAreLostRounds) {
    // The last router answers echo for the server with "port unreachable" instead of passing it on:
    // the request is answered, but not with an echo reply.
    const auto r = net->exec(Node::r2, "nft 'add table ip cvt_reject; add chain ip cvt_reject forward_hook "
                                       "{ type filter hook forward priority 0; }; add rule ip cvt_reject forward_hook "
                                       "ip daddr 203.0.113.10 icmp type echo-request reject'");
    ASSERT_EQ(r.rc, 0) << r.output;
    auto server = add(kPath[2], true);
    auto unused = add(HopInfo{4, "192.0.2.99", ""}, true); // nobody there: no reply at all
    ASSERT_TRUE(wait_until([&] { return server->recorded.load() >= 3 && unused->recorded.load() >= 1; }, 30s));
    EXPECT_EQ(server->recv.load(), 0);
    EXPECT_EQ(server->stats().win_loss, 100.0);
    EXPECT_EQ(unused->recv.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothLinuxPaths, NativeIcmp, ::testing::Values(Path::datagram, Path::raw), path_name);

// corvane-cli ping in the client: the same rows with either engine, 100.0 and exit 1 when echo is
// dropped.
TEST(NativeIcmpCli, PingPrintsTheSameRowsAsTheSystemEngineAndFullLossWhenDropped) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string ping = std::string(CORVANE_CLI_PATH) + " ping 203.0.113.10 --count 3 --interval 0.2";
    const auto native = net.exec(Node::client, ping + " --engine native 2>&1");
    const auto system = net.exec(Node::client, ping + " --engine system 2>&1");
    ASSERT_EQ(native.rc, 0) << native.output;
    ASSERT_EQ(system.rc, 0) << system.output;
    expect_clean_rows(native.output, 3);
    expect_clean_rows(system.output, 3);

    ASSERT_TRUE(net.drop_echo_requests(Node::server));
    const auto dropped = net.exec(Node::client, ping + " --engine native 2>&1");
    ASSERT_EQ(dropped.rc, 1) << dropped.output;
    EXPECT_EQ(dropped.output, "winLoss%\tavgRTT\tp95RTT\tjitter\tsent\ttotalLoss%\n"
                              "100.0\t\t\t\t1\t100.0\n100.0\t\t\t\t2\t100.0\n100.0\t\t\t\t3\t100.0\n");
}

// A user without CAP_NET_RAW in a namespace whose group range is closed: the system engine runs,
// and one line says why.
TEST(NativeIcmpCli, FallsBackToTheSystemPingForAnUnprivilegedUser) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_EQ(net.exec(Node::client, "sysctl -qw net.ipv4.ping_group_range='1 0'").rc, 0);
    // A copy that the unprivileged user may run, wherever the build lies.
    const auto dir = std::filesystem::temp_directory_path() / ("cvt_cli_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cli = dir / "corvane-cli";
    std::filesystem::copy_file(CORVANE_CLI_PATH, cli, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    std::filesystem::permissions(cli, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    const std::string run = "setpriv --reuid=65534 --regid=65534 --clear-groups " + cli.string() +
                            " ping 203.0.113.10 --engine native --count 2 --interval 0.2";
    const auto r = net.exec(Node::client, run + " 2>&1 >/dev/null");
    const auto rows = net.exec(Node::client, run + " 2>/dev/null");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_EQ(r.output, "Native ICMP unavailable: ICMP datagram socket: Permission denied "
                        "(net.ipv4.ping_group_range); raw socket: Operation not permitted (no CAP_NET_RAW); "
                        "probing with the system ping.\n");
    // The system ping still answers the rounds.
    expect_clean_rows(rows.output, 2);
}

} // namespace
