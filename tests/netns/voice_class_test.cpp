// In-path probes of the voice class from the client of client -> r1 -> r2 -> server: what each
// hop quotes of the marking, a router that clears it, one that drops only EF, equal-cost paths,
// and a router that answers none of them.
#include "core/platform/icmp.h"
#include "core/platform/probe_marking.h"
#include "core/probing/class_probe.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace corvane;
using corvane::test::Topology;
using corvane::test::wait_until;
using Node = Topology::Node;
using namespace std::chrono_literals;

namespace {

// Drops CAP_NET_RAW from the calling thread alone (capabilities belong to threads), as a process
// without it runs.
bool drop_net_raw() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

class VoiceClass : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEED_NETNS();
        net = std::make_unique<Topology>();
        ASSERT_TRUE(net->ok()) << net->error();
    }

    void TearDown() override {
        for (auto& p : probes)
            p->stop();
        for (auto& m : monitors)
            m->running = false;
        for (auto& m : monitors)
            EXPECT_TRUE(m->join(5s));
    }

    // A probe toward the server started inside the client (`raw`: with CAP_NET_RAW, as root has).
    ClassProbe& probe(int max_hops = 3, int window = 1000, double interval = 0.2, bool raw = true) {
        ClassProbeOptions o;
        o.target = Topology::server_ip;
        o.max_hops = max_hops;
        o.window = window;
        o.interval = interval;
        o.timeout_ms = 2000;
        auto p = std::make_unique<ClassProbe>(o);
        bool started = false;
        EXPECT_TRUE(net->run_in(Node::client, [&] {
            if (raw || drop_net_raw())
                started = p->start();
        }));
        EXPECT_TRUE(started) << p->view().why_not;
        probes.push_back(std::move(p));
        return *probes.back();
    }

    bool rounds(ClassProbe& p, std::int64_t n, std::chrono::seconds limit = 60s) {
        return wait_until([&] { return p.view().rounds >= n; }, limit);
    }

    // Runs an iptables command in a router's namespace.
    void iptables(Node node, const std::string& args) {
        const auto r = net->exec(node, "iptables " + args);
        ASSERT_EQ(r.rc, 0) << r.output;
    }

    std::unique_ptr<Topology> net;
    std::vector<std::unique_ptr<ClassProbe>> probes;
    std::vector<std::shared_ptr<HopMonitor>> monitors;
};

TEST_F(VoiceClass, EveryHopQuotesEfWhenNothingRemarks) {
    ClassProbe& p = probe();
    ASSERT_TRUE(rounds(p, 5));
    const ClassView v = p.view();
    ASSERT_EQ(v.hops.size(), 3u);
    const char* ips[] = {Topology::r1_ip, Topology::r2_ip, Topology::server_ip};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v.hops[i].ip, ips[i]) << "hop " << i + 1;
        EXPECT_EQ(v.hops[i].dscp, 46) << "hop " << i + 1;
        EXPECT_FALSE(v.hops[i].remarked);
        EXPECT_GT(v.hops[i].stats.recv_total, 0);
    }
    EXPECT_TRUE(v.hops[2].destination);
    EXPECT_FALSE(v.changed_at_hop);
    EXPECT_NE(v.source_port, 0);
    EXPECT_EQ(marking_text(v), "EF kept to the destination");
    // Hop 2 quotes TTL 1 of a probe sent with 2: not a remark.
    EXPECT_TRUE(v.hops[1].ttl_or_checksum_only);
}

TEST_F(VoiceClass, RouterTwoClearingTheMarkingShowsAtHopThree) {
    iptables(Node::r2, "-t mangle -A FORWARD -j DSCP --set-dscp 0");
    ClassProbe& p = probe();
    ASSERT_TRUE(rounds(p, 5));
    const ClassView v = p.view();
    ASSERT_EQ(v.hops.size(), 3u);
    EXPECT_EQ(v.hops[0].dscp, 46);
    EXPECT_EQ(v.hops[1].dscp, 46);
    EXPECT_EQ(v.hops[2].dscp, 0);
    EXPECT_TRUE(v.hops[2].remarked);
    EXPECT_EQ(v.changed_at_hop, 3);
    EXPECT_EQ(marking_text(v), "EF cleared at hop 3");
    EXPECT_EQ(marking_change_detail(v), "EF cleared between hop 2 (198.51.100.2) and hop 3 (203.0.113.10)");
}

TEST_F(VoiceClass, RemarkToAnotherClassIsNamed) {
    iptables(Node::r1, "-t mangle -A FORWARD -j DSCP --set-dscp-class AF41");
    ClassProbe& p = probe();
    ASSERT_TRUE(rounds(p, 3));
    const ClassView v = p.view();
    ASSERT_EQ(v.hops.size(), 3u);
    EXPECT_EQ(v.hops[1].dscp, 34);
    EXPECT_EQ(v.changed_at_hop, 2);
    EXPECT_EQ(marking_text(v), "EF changed to AF41 at hop 2");
}

TEST_F(VoiceClass, LossOfEfOnlyShowsInTheVoiceClassNotInTheEcho) {
    iptables(Node::r2, "-t mangle -A FORWARD -m dscp --dscp 46 -m statistic --mode random "
                       "--probability 0.2 -j DROP");
    auto echo = HopMonitor::create(HopInfo{3, Topology::server_ip, ""}, 1000, 0.2, 2000, std::nullopt,
                                   system_runner(), linux_dialect());
    ASSERT_TRUE(net->run_in(Node::client, [&] { echo->start(); }));
    monitors.push_back(echo);
    ClassProbe& p = probe();
    constexpr std::int64_t kRounds = 150;
    ASSERT_TRUE(rounds(p, kRounds, 180s));
    ASSERT_TRUE(wait_until([&] { return echo->stats().sent_total >= kRounds; }, 120s));
    const ClassView v = p.view();
    ASSERT_EQ(v.hops.size(), 3u);
    const double voice_loss = v.hops[2].stats.loss_total;
    EXPECT_GE(voice_loss, 10.0);
    EXPECT_LE(voice_loss, 32.0);
    // The hops before the dropping router lose nothing: their probes expire before it forwards.
    EXPECT_EQ(v.hops[0].stats.loss_total, 0.0);
    EXPECT_EQ(v.hops[1].stats.loss_total, 0.0);
    EXPECT_EQ(echo->stats().loss_total, 0.0);
}

TEST_F(VoiceClass, RouterAnsweringNoProbesLeavesTheOthers) {
    // r1 sends no time exceeded at all; it still forwards.
    ASSERT_TRUE(net->drop(Node::r1, Topology::Chain::output, "icmp type time-exceeded"));
    ClassProbe& p = probe();
    ASSERT_TRUE(rounds(p, 5));
    const ClassView v = p.view();
    ASSERT_EQ(v.hops.size(), 3u);
    EXPECT_EQ(v.hops[0].stats.recv_total, 0);
    EXPECT_FALSE(v.hops[0].dscp);
    EXPECT_TRUE(v.hops[0].ip.empty());
    EXPECT_EQ(v.hops[1].dscp, 46);
    EXPECT_EQ(v.hops[2].dscp, 46);
    EXPECT_EQ(v.hops[2].stats.loss_total, 0.0);
    EXPECT_FALSE(v.changed_at_hop);
    EXPECT_EQ(marking_text(v), "EF kept to the destination");
}

TEST_F(VoiceClass, OneSourcePortKeepsOneOfTwoEqualCostPaths) {
    // r1 -> r2 directly, or r1 -> r3 -> r2; r1 hashes on the ports (policy 1).
    ASSERT_TRUE(net->insert_router());
    for (const std::string cmd :
         {"sysctl -qw net.ipv4.fib_multipath_hash_policy=1",
          "ip route replace default nexthop via 198.51.100.2 weight 1 nexthop via 198.51.100.6 weight 1"}) {
        const auto r = net->exec(Node::r1, cmd);
        ASSERT_EQ(r.rc, 0) << cmd << ": " << r.output;
    }
    // Many probes, each its own source port, spread over both paths: the network does split.
    constexpr int kPorts = 12;
    std::vector<ClassProbe*> many;
    for (int i = 0; i < kPorts; ++i)
        many.push_back(&probe(4, 1000, 0.3));
    ClassProbe& one = *many.front();
    ASSERT_TRUE(rounds(one, 40, 120s));
    std::set<std::string> seen;
    for (ClassProbe* p : many) {
        const ClassView v = p->view();
        if (v.hops.size() >= 2)
            seen.insert(v.hops[1].reporters.begin(), v.hops[1].reporters.end());
    }
    // Hop 2 is r2 on the direct path, which answers from its way back (through r3 since the
    // change), or r3 on the other.
    EXPECT_EQ(seen, (std::set<std::string>{Topology::r2_via_r3_ip, Topology::r3_ip}));
    // Each probe stayed on its one path for the whole run.
    for (ClassProbe* p : many) {
        const ClassView v = p->view();
        ASSERT_GE(v.hops.size(), 2u);
        EXPECT_EQ(v.hops[1].reporters.size(), 1u) << "port " << v.source_port;
        EXPECT_EQ(v.hops[1].stats.loss_total, 0.0) << "port " << v.source_port;
    }
}

// "Mark probes": the system ping's echoes (-Q) and the native engine's (IP_TOS) reach their hop
// with the class; unmarked ones with none.
TEST_F(VoiceClass, MarkedEchoesArriveWithTheirClass) {
    for (const auto& [name, match] :
         {std::pair<const char*, const char*>{"ef", "ip dscp ef icmp type echo-request"},
          {"unmarked", "ip dscp cs0 icmp type echo-request"}})
        ASSERT_TRUE(net->add_counter(Node::server, Topology::Chain::input, name, match));
    const HopInfo server{3, Topology::server_ip, ""};
    auto marked = HopMonitor::create(server, 100, 0.2, 2000, std::nullopt, system_runner(), linux_dialect());
    marked->traffic_class = VOICE_CLASS_DSCP << 2;
    ASSERT_TRUE(net->run_in(Node::client, [&] { marked->start(); }));
    monitors.push_back(marked);
    ASSERT_TRUE(wait_until([&] { return net->counter_packets(Node::server, "ef").value_or(0) >= 3; }, 30s));
    EXPECT_EQ(net->counter_packets(Node::server, "unmarked"), 0);

    // The native engine's sockets take the class set before they open; its echoes go to r2.
    for (const auto& [name, match] :
         {std::pair<const char*, const char*>{"native_ef", "ip dscp ef icmp type echo-request"},
          {"native_unmarked", "ip dscp cs0 icmp type echo-request"}})
        ASSERT_TRUE(net->add_counter(Node::r2, Topology::Chain::input, name, match));
    set_probe_traffic_class(VOICE_CLASS_DSCP << 2);
    IcmpOpenResult opened;
    ASSERT_TRUE(net->run_in(Node::client, [&] { opened = open_icmp_engine(); }));
    ASSERT_TRUE(opened.engine) << opened.why_not;
    auto native = HopMonitor::create(HopInfo{2, Topology::r2_ip, ""}, 100, 0.2, 2000, std::nullopt,
                                     system_runner(), linux_dialect(), opened.engine);
    ASSERT_TRUE(net->run_in(Node::client, [&] { native->start(); }));
    monitors.push_back(native);
    const bool seen =
        wait_until([&] { return net->counter_packets(Node::r2, "native_ef").value_or(0) >= 3; }, 30s);
    set_probe_traffic_class(0);
    EXPECT_TRUE(seen);
    EXPECT_GT(native->stats().recv_total, 0);
    EXPECT_EQ(net->counter_packets(Node::r2, "native_unmarked"), 0);

    // Unmarked, as by default.
    auto plain = HopMonitor::create(server, 100, 0.2, 2000, std::nullopt, system_runner(), linux_dialect());
    ASSERT_TRUE(net->run_in(Node::client, [&] { plain->start(); }));
    monitors.push_back(plain);
    EXPECT_TRUE(
        wait_until([&] { return net->counter_packets(Node::server, "unmarked").value_or(0) >= 3; }, 30s));
}

// Without CAP_NET_RAW the reports come from the error queue: loss and delay of the class at every
// hop, but no DSCP, so no hop is taken for a remark.
TEST_F(VoiceClass, WithoutRawSocketsTheErrorQueueGivesLossButNoMarking) {
    iptables(Node::r2, "-t mangle -A FORWARD -j DSCP --set-dscp 0");
    ClassProbe& p = probe(3, 1000, 0.2, false);
    ASSERT_TRUE(rounds(p, 5));
    const ClassView v = p.view();
    EXPECT_FALSE(v.quotes);
    ASSERT_EQ(v.hops.size(), 3u);
    const char* ips[] = {Topology::r1_ip, Topology::r2_ip, Topology::server_ip};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v.hops[i].ip, ips[i]) << "hop " << i + 1;
        EXPECT_FALSE(v.hops[i].dscp) << "hop " << i + 1;
        EXPECT_GT(v.hops[i].stats.recv_total, 0) << "hop " << i + 1;
        EXPECT_EQ(v.hops[i].stats.loss_total, 0.0) << "hop " << i + 1;
    }
    EXPECT_TRUE(v.hops[2].destination);
    EXPECT_FALSE(v.changed_at_hop);
    EXPECT_EQ(marking_text(v), "");
}

} // namespace
