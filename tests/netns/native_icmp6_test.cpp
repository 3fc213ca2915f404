// The native ICMP engine over ICMPv6 against real routers: the client -> r1 -> r2 -> server
// topology made dual-stack (Topology::add_ipv6), over an ICMPv6 datagram socket (ping_group_range
// open in the client's namespace) and over the raw socket (range closed).
//
// Each router's default route points at the other, so an address none of them has (2001:db8:9::1)
// goes round between them until its hop limit runs out, and a router says so.
#include "core/platform/icmp.h"
#include "core/platform/process.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace corvane;
using corvane::test::Topology;
using corvane::test::wait_until;
using Node = Topology::Node;
using Chain = Topology::Chain;
using namespace std::chrono_literals;

namespace {

constexpr const char* kR1 = Topology::r1_ip6;
constexpr const char* kR2 = Topology::r2_ip6;
constexpr const char* kServer6 = Topology::server_ip6;
constexpr const char* kLooping = "2001:db8:9::1";

enum class Path { datagram, raw };

std::string path_name(const ::testing::TestParamInfo<Path>& p) {
    return p.param == Path::datagram ? "DatagramSocket" : "RawSocket";
}

// A party to a periodic echo that counts how its rounds ended.
struct Counter : EchoRounds {
    std::atomic<bool> stop{false}, left{false};
    std::atomic<int> begun{0}, answered{0}, lost{0}, unsent{0};
    std::atomic<int> at_most{1 << 30}; // rounds to take
    bool begin_round() override {
        if (stop || begun.load() >= at_most.load())
            return false;
        ++begun;
        return true;
    }
    void end_round(const EchoOutcome& o) override {
        if (o.ms)
            ++answered;
        else if (o.unsent)
            ++unsent;
        else
            ++lost;
    }
    void ended() override { left = true; }
    int ended_rounds() const { return answered + lost + unsent; }
};

class NativeIcmp6 : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        CORVANE_NEED_NETNS();
        net = std::make_unique<Topology>();
        ASSERT_TRUE(net->ok()) << net->error();
        ASSERT_TRUE(net->add_ipv6()) << net->error();
        const std::string range = GetParam() == Path::datagram ? "0 2147483647" : "1 0";
        const auto r = net->exec(Node::client, "sysctl -qw net.ipv4.ping_group_range='" + range + "'");
        ASSERT_EQ(r.rc, 0) << r.output;
        ASSERT_TRUE(net->run_in(Node::client, [&] { opened = open_icmp_engine(); }));
        ASSERT_TRUE(opened.engine) << opened.why_not;
        EXPECT_STREQ(opened.engine->path(), GetParam() == Path::datagram ? "datagram socket" : "raw socket");
    }

    void TearDown() override {
        for (auto& p : parties)
            p->stop = true;
        for (auto& p : parties)
            EXPECT_TRUE(wait_until([&] { return p->left.load(); }, 10s)) << "a party did not leave";
    }

    // A party joined inside the client to the periodic echo to `ip`.
    std::shared_ptr<Counter> join(const std::string& ip, double interval = 0.05, int timeout_ms = 2000,
                                  std::optional<std::string> source = {}) {
        auto p = std::make_shared<Counter>();
        bool joined = false;
        EXPECT_TRUE(net->run_in(Node::client,
                                [&] { joined = opened.engine->join_rounds(source, ip, interval, timeout_ms, p); }));
        EXPECT_TRUE(joined) << ip;
        if (joined)
            parties.push_back(p);
        return p;
    }

    std::unique_ptr<IcmpEcho> channel(std::optional<std::string> source = {}) {
        std::unique_ptr<IcmpEcho> c;
        EXPECT_TRUE(net->run_in(Node::client, [&] { c = opened.engine->open(source); }));
        return c;
    }

    std::unique_ptr<Topology> net;
    IcmpOpenResult opened;
    std::vector<std::shared_ptr<Counter>> parties;
};

// A quarter of the echo requests to the server dropped at the last router: the server's rounds
// lose exactly those (every request that reached it was answered), the routers' none.
TEST_P(NativeIcmp6, LossAtTheLastRouterShowsAtTheServerAndNowhereElse) {
    const std::string to_server = std::string("ip6 daddr ") + kServer6 + " icmpv6 type echo-request";
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "arrived", to_server));
    ASSERT_TRUE(net->drop_random(Node::r2, Chain::forward, 25, to_server));
    constexpr int kRounds = 200;
    std::vector<std::shared_ptr<Counter>> hops;
    for (const char* ip : {kR1, kR2, kServer6}) {
        hops.push_back(join(ip, 0.02));
        hops.back()->at_most = kRounds;
    }
    ASSERT_EQ(hops.size(), 3u);
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& h : hops)
                if (h->ended_rounds() < kRounds)
                    return false;
            return true;
        },
        60s));
    for (int i : {0, 1}) {
        EXPECT_EQ(hops[i]->answered.load(), kRounds) << "router " << i + 1;
        EXPECT_EQ(hops[i]->lost.load(), 0) << "router " << i + 1;
    }
    const auto& server = *hops[2];
    EXPECT_EQ(server.unsent.load(), 0);
    EXPECT_EQ(server.answered.load(), net->counter_packets(Node::server, "arrived"));
    // 25 % of 200 at random: well inside 10 % to 40 %.
    EXPECT_GE(server.lost.load(), kRounds / 10);
    EXPECT_LE(server.lost.load(), kRounds * 4 / 10);
}

// Hop monitors over IPv6, the native engine beside the system's ping -6, with a quarter of the
// server's echo requests dropped at the last router: both engines see loss at the server only.
TEST_P(NativeIcmp6, HopMonitorsOfBothEnginesSeeTheLossAtTheServerOnly) {
    ASSERT_TRUE(net->drop_random(Node::r2, Chain::forward, 25,
                                 std::string("ip6 daddr ") + kServer6 + " icmpv6 type echo-request"));
    std::vector<std::shared_ptr<HopMonitor>> native, system;
    int ttl = 0;
    for (const char* ip : {kR1, kR2, kServer6}) {
        ++ttl;
        for (bool use_native : {true, false}) {
            auto m = HopMonitor::create({ttl, ip, ""}, 40, 0.05, 2000, std::nullopt, system_runner(),
                                        linux_dialect(), use_native ? opened.engine : nullptr);
            ASSERT_TRUE(net->run_in(Node::client, [&] { m->start(); }));
            (use_native ? native : system).push_back(m);
        }
    }
    const auto all_recorded = [&](int n) {
        for (const auto& group : {native, system})
            for (const auto& m : group)
                if (m->recorded.load() < n)
                    return false;
        return true;
    };
    const bool recorded = wait_until([&] { return all_recorded(40); }, 90s);
    for (const auto& group : {native, system})
        for (const auto& m : group)
            m->running = false;
    for (const auto& group : {native, system})
        for (const auto& m : group)
            EXPECT_TRUE(m->join(10s)) << m->hop.ip;
    ASSERT_TRUE(recorded);
    const char* name = "native engine";
    for (const auto& engine : {native, system}) {
        SCOPED_TRACE(name);
        name = "system engine";
        for (int i : {0, 1}) {
            EXPECT_EQ(engine[i]->stats().loss_total, 0.0) << engine[i]->hop.ip;
            EXPECT_GT(engine[i]->recv.load(), 0) << engine[i]->hop.ip;
        }
        const ProbeStats server = engine[2]->stats();
        EXPECT_GT(server.loss_total, 5.0);
        EXPECT_LT(server.loss_total, 50.0);
        EXPECT_EQ(server.win_unsent, 0);
    }
}

// Parties with the same address, interval and time-out take the same requests; another interval
// is an echo of its own.
TEST_P(NativeIcmp6, PartiesOfOneEchoShareItsRequests) {
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "requests",
                                 std::string("ip6 daddr ") + kServer6 + " icmpv6 type echo-request"));
    constexpr int kRounds = 10;
    auto first = join(kServer6, 0.1);
    first->at_most = kRounds;
    // The others join once the first has begun, and take its next rounds.
    ASSERT_TRUE(wait_until([&] { return first->begun.load() >= 1; }, 5s));
    auto second = join(kServer6, 0.1);
    auto third = join(kServer6, 0.1);
    ASSERT_TRUE(wait_until([&] { return first->left.load(); }, 20s));
    for (auto& p : {second, third})
        p->stop = true;
    ASSERT_TRUE(wait_until([&] { return second->left.load() && third->left.load(); }, 10s));
    EXPECT_EQ(first->answered.load(), kRounds);
    for (auto& p : {second, third}) {
        EXPECT_GE(p->answered.load(), kRounds - 3);
        EXPECT_EQ(p->answered.load(), p->begun.load());
    }
    // One request a round however many parties take it (the last round of the others may be one
    // the first did not take).
    const auto requests = net->counter_packets(Node::server, "requests");
    ASSERT_TRUE(requests.has_value());
    EXPECT_GE(*requests, kRounds);
    EXPECT_LE(*requests, kRounds + 1);

    auto other = join(kServer6, 0.05);
    other->at_most = kRounds;
    ASSERT_TRUE(wait_until([&] { return other->left.load(); }, 20s));
    EXPECT_GE(*net->counter_packets(Node::server, "requests"), *requests + kRounds);
}

// Unreachable (a router rejects the echo) and time exceeded (the routers pass the request back and
// forth) end the request at once; silence ends it at its time-out.
TEST_P(NativeIcmp6, AnErrorReportEndsTheRequestAtOnceAndSilenceAtTheTimeOut) {
    const auto r = net->exec(Node::r2, std::string("nft 'add table ip6 cvt_reject; add chain ip6 cvt_reject pass "
                                                   "{ type filter hook forward priority 0; }; add rule ip6 "
                                                   "cvt_reject pass ip6 daddr ") +
                                           kServer6 + " icmpv6 type echo-request reject with icmpv6 type "
                                                      "admin-prohibited'");
    ASSERT_EQ(r.rc, 0) << r.output;
    ASSERT_TRUE(net->drop(Node::r1, Chain::input, std::string("ip6 daddr ") + kR1 + " icmpv6 type echo-request"));
    auto echo = channel();
    ASSERT_TRUE(echo);
    struct Case {
        const char* ip;
        int timeout_ms;
        bool reported;
    };
    for (const Case& c : {Case{kServer6, 20000, true}, Case{kLooping, 20000, true}, Case{kR1, 1000, false}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(echo->echo(c.ip, c.timeout_ms).has_value()) << c.ip;
        EXPECT_FALSE(echo->last_unsent()) << c.ip;
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.reported)
            EXPECT_LT(took, 10s) << c.ip << ": the report was not taken as the answer";
        else
            EXPECT_GE(took, 1000ms) << c.ip;
    }
    // And the routers' reports end rounds of a periodic echo the same way: lost, long before the
    // time-out.
    auto looping = join(kLooping, 0.1, 20000);
    looping->at_most = 3;
    ASSERT_TRUE(wait_until([&] { return looping->left.load(); }, 8s));
    EXPECT_EQ(looping->lost.load(), 3);
    // The IPv4 echo beside it is untouched.
    EXPECT_TRUE(echo->echo(Topology::server_ip, 2000).has_value());
    EXPECT_TRUE(echo->echo("2001:db8:2::1", 2000).has_value());
}

// Without an IPv6 route the request never leaves: the rounds are unsent, not lost, while the
// router on the link and IPv4 still answer.
TEST_P(NativeIcmp6, ARequestWithoutARouteIsUnsentNotLost) {
    const auto r = net->exec(Node::client, "ip -6 route del default");
    ASSERT_EQ(r.rc, 0) << r.output;
    auto server = join(kServer6, 0.1);
    auto gateway = join(kR1, 0.1);
    auto server4 = join(Topology::server_ip, 0.1);
    EXPECT_TRUE(wait_until([&] { return server->unsent.load() >= 3; }, 20s)) << server->unsent.load();
    EXPECT_EQ(server->answered.load() + server->lost.load(), 0);
    ASSERT_TRUE(wait_until([&] { return gateway->answered.load() >= 3 && server4->answered.load() >= 3; }, 20s));
    EXPECT_EQ(gateway->unsent.load(), 0);
    auto echo = channel();
    EXPECT_FALSE(echo->echo(kServer6, 1000).has_value());
    EXPECT_TRUE(echo->last_unsent());
}

// An IPv6 source is bound; an IPv4 one does not apply to an IPv6 target, which then goes from the
// address the system chooses.
TEST_P(NativeIcmp6, SendsFromTheSourceAddressOfItsFamily) {
    // Deprecated at once, so that the system never chooses it by itself; it may still be bound.
    ASSERT_EQ(net->exec(Node::client, "ip -6 addr add 2001:db8:1::3/64 dev to-r1 nodad preferred_lft 0").rc, 0);
    const std::string echo = " icmpv6 type echo-request";
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "from_first", "ip6 saddr 2001:db8:1::2" + echo));
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "from_second", "ip6 saddr 2001:db8:1::3" + echo));
    struct Case {
        std::optional<std::string> source;
        const char* counter;
    };
    for (const Case& c : {Case{std::nullopt, "from_first"}, Case{"2001:db8:1::3", "from_second"},
                          Case{Topology::client_ip, "from_first"}}) {
        SCOPED_TRACE(c.source.value_or("none"));
        const auto before = *net->counter_packets(Node::server, c.counter);
        auto ch = channel(c.source);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(ch->echo(kServer6, 2000).has_value());
        auto rounds = join(kServer6, 0.05, 2000, c.source);
        rounds->at_most = 3;
        ASSERT_TRUE(wait_until([&] { return rounds->left.load(); }, 10s));
        EXPECT_EQ(rounds->answered.load(), 3);
        EXPECT_EQ(*net->counter_packets(Node::server, c.counter), before + 6);
    }
    // An IPv6 source that is not the client's: every echo is lost, none sent from elsewhere.
    const auto first = *net->counter_packets(Node::server, "from_first");
    auto foreign = channel(std::string("2001:db8:1::99"));
    EXPECT_FALSE(foreign->echo(kServer6, 500).has_value());
    EXPECT_EQ(*net->counter_packets(Node::server, "from_first"), first);
}

// The client's own loopback answers at once, in well under a millisecond of kernel time.
TEST_P(NativeIcmp6, LoopbackAnswers) {
    auto echo = channel();
    for (int i = 0; i < 5; ++i) {
        const auto ms = echo->echo("::1", 1000);
        ASSERT_TRUE(ms.has_value());
        EXPECT_GE(*ms, 0.0);
        EXPECT_LT(*ms, 100.0);
    }
    // Text that is no address, or an address in brackets, is no echo at all.
    for (const char* bad : {"::1]", "[::1]", "2001:db8::1%", "fe80::1%lo"})
        EXPECT_FALSE(echo->echo(bad, 200).has_value()) << bad;
}

INSTANTIATE_TEST_SUITE_P(BothLinuxPaths, NativeIcmp6, ::testing::Values(Path::datagram, Path::raw), path_name);

} // namespace
