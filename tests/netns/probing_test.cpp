// Path discovery and hop monitors against real traceroute and ping, run from the client of a
// client -> r1 -> r2 -> server topology.
#include "core/platform/process.h"
#include "core/probing/discover.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Monitors started inside the client namespace, stopped and waited for on every exit path so
// that none outlives the topology it probes.
class Monitors {
public:
    explicit Monitors(const Topology& net) : net_(net) {}
    ~Monitors() {
        for (auto& m : list_)
            m->running = false;
        for (auto& m : list_)
            EXPECT_TRUE(m->join(5s)) << "monitor of " << m->hop.ip << " did not end";
    }

    std::shared_ptr<HopMonitor> add(const HopInfo& hop, int window, double interval,
                                    std::optional<std::string> local_ip = std::nullopt) {
        auto m = HopMonitor::create(hop, window, interval, kReplyTimeoutMs, std::move(local_ip),
                                    system_runner(), linux_dialect());
        // The monitor's thread, and every ping it spawns, inherit the client namespace.
        if (net_.run_in(Node::client, [&] { m->start(); }))
            list_.push_back(m);
        else
            ADD_FAILURE() << "could not enter the client namespace";
        return m;
    }

private:
    const Topology& net_;
    std::vector<std::shared_ptr<HopMonitor>> list_;
};

bool window_full_and_clean(const HopMonitor& m) {
    const ProbeStats s = m.stats();
    return s.win_sent == m.window && s.win_loss == 0.0;
}

} // namespace

TEST(NetnsProbing, DiscoverHopsFindsBothRoutersAndTheServerInOrder) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();

    std::vector<HopInfo> hops;
    ASSERT_TRUE(net.run_in(Node::client, [&] {
        hops = discover_hops(Topology::server_ip, true, 30, 800, *system_runner(), linux_dialect());
    }));
    EXPECT_EQ(hops, kPath);
}

TEST(NetnsProbing, MonitorsFillTheirWindowsAndOnlyTheServerShowsItsDroppedEchoes) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();

    Monitors monitors(net);
    std::vector<std::shared_ptr<HopMonitor>> hop;
    for (const auto& h : kPath)
        hop.push_back(monitors.add(h, 5, 0.2));
    ASSERT_EQ(hop.size(), 3u);

    ASSERT_TRUE(wait_until([&] {
        return window_full_and_clean(*hop[0]) && window_full_and_clean(*hop[1]) && window_full_and_clean(*hop[2]);
    }, 30s)) << "windows did not fill with replies: " << hop[0]->stats().win_sent << " " << hop[1]->stats().win_sent
             << " " << hop[2]->stats().win_sent;
    for (const auto& m : hop) {
        const ProbeStats s = m->stats();
        EXPECT_TRUE(s.avg_rtt.has_value()) << m->hop.ip;
        EXPECT_TRUE(s.p95_rtt.has_value()) << m->hop.ip;
        EXPECT_GE(s.sent_total, 5) << m->hop.ip;
    }

    ASSERT_TRUE(net.drop_echo_requests(Node::server));
    const std::int64_t router_rounds_before[] = {hop[0]->recorded.load(), hop[1]->recorded.load()};
    // Five lost rounds push every reply out of the server's window.
    ASSERT_TRUE(wait_until([&] { return hop[2]->stats().win_loss == 100.0; }, 60s))
        << "server win_loss stayed at " << hop[2]->stats().win_loss;
    const ProbeStats server = hop[2]->stats();
    EXPECT_EQ(server.win_sent, 5);
    EXPECT_FALSE(server.avg_rtt.has_value());
    EXPECT_FALSE(server.p95_rtt.has_value());
    EXPECT_FALSE(server.jitter.has_value());
    EXPECT_GT(server.loss_total, 0.0);
    for (int i : {0, 1}) {
        const ProbeStats s = hop[i]->stats();
        // The routers' windows hold only rounds taken while the server dropped its echoes.
        EXPECT_GE(hop[i]->recorded.load() - router_rounds_before[i], 5) << hop[i]->hop.ip;
        EXPECT_EQ(s.win_loss, 0.0) << hop[i]->hop.ip;
        EXPECT_EQ(s.win_sent, 5) << hop[i]->hop.ip;
    }
}

TEST(NetnsProbing, MonitorWithSourceAddressSendsFromIt) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.add_client_address("192.0.2.3/24"));
    const std::string echo = " icmp type echo-request";
    ASSERT_TRUE(net.add_counter(Node::server, Chain::input, "from_first", "ip saddr 192.0.2.2" + echo));
    ASSERT_TRUE(net.add_counter(Node::server, Chain::input, "from_second", "ip saddr 192.0.2.3" + echo));

    std::shared_ptr<HopMonitor> plain, sourced;
    {
        Monitors monitors(net);
        plain = monitors.add(kPath[2], 5, 0.2);
        sourced = monitors.add(kPath[2], 5, 0.2, std::string(" 192.0.2.3\t"));
        ASSERT_TRUE(wait_until([&] { return plain->recorded.load() >= 3 && sourced->recorded.load() >= 3; }, 30s));
    } // both stopped: every round they began has ended

    EXPECT_EQ(sourced->local_ip, std::optional<std::string>("192.0.2.3"));
    EXPECT_EQ(plain->sent.load(), plain->recv.load());
    EXPECT_EQ(sourced->sent.load(), sourced->recv.load());
    // One echo request per round, each from the address its monitor was given.
    EXPECT_EQ(net.counter_packets(Node::server, "from_first"), plain->sent.load());
    EXPECT_EQ(net.counter_packets(Node::server, "from_second"), sourced->sent.load());
}

TEST(NetnsProbing, CliTracePrintsTheHopsFromInsideTheClient) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();

    const auto r = net.exec(Node::client, std::string(CORVANE_CLI_PATH) + " trace ' 203.0.113.10 '");
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_EQ(r.output, "#1  192.0.2.1  \n#2  198.51.100.2  \n#3  203.0.113.10  \n");
}
