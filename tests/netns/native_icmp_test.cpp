// The native ICMP engine against real routers, from the client of a client -> r1 -> r2 -> server
// topology: over an ICMP datagram socket (ping_group_range open in the client's namespace) and
// over the shared raw socket (range closed), side by side with the system engine.
#include "core/platform/icmp.h"
#include "core/platform/process.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/round_sink.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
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

using Bytes = std::vector<std::uint8_t>;

std::uint32_t addr(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// An IPv4 datagram from `from` to `to` around `icmp`, whose checksum is filled in; the kernel
// fills in the header's.
Bytes ip_icmp(std::uint32_t from, std::uint32_t to, Bytes icmp) {
    icmp[2] = icmp[3] = 0;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < icmp.size(); i += 2)
        sum += static_cast<std::uint32_t>(icmp[i] << 8 | (i + 1 < icmp.size() ? icmp[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    icmp[2] = static_cast<std::uint8_t>(~sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(~sum);
    Bytes p{0x45, 0, 0, 0, 0, 0, 0, 0, 64, 1, 0, 0};
    for (std::uint32_t a : {from, to})
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<std::uint8_t>(a >> (24 - 8 * i)));
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

// Inside a router, watches the echo requests that the client (any of its addresses on the first
// link) sends through it or to it and
// answers each at once with packets of its own making (whole IPv4 datagrams, sent as they are),
// ahead of whatever the real network answers.
class Forger {
public:
    using Make = std::function<std::vector<Bytes>(const Bytes& request)>;
    Forger(const Topology& net, Node node, Make make) : make_(std::move(make)) {
        net.run_in(node, [&] {
            watch_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
            send_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        });
        if (ok())
            thread_ = std::thread([this] { loop(); });
    }
    ~Forger() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : {watch_, send_})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return watch_ >= 0 && send_ >= 0; }
    std::atomic<int> sent{0};

private:
    void loop() {
        while (!stop_) {
            pollfd p{watch_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            std::uint8_t buf[2048];
            sockaddr_ll ll{};
            socklen_t len = sizeof ll;
            const ssize_t n = ::recvfrom(watch_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ll), &len);
            if (n < 28 || ll.sll_pkttype == PACKET_OUTGOING)
                continue;
            const std::size_t ihl = (buf[0] & 0x0fu) * 4u;
            if (buf[9] != IPPROTO_ICMP || static_cast<std::size_t>(n) < ihl + 8 || buf[ihl] != 8 ||
                (get32(buf + 12) >> 8) != (addr(Topology::client_ip) >> 8))
                continue;
            for (const Bytes& out : make_(Bytes(buf, buf + n))) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(get32(out.data() + 16));
                if (::sendto(send_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >
                    0)
                    ++sent;
            }
        }
    }

    const Make make_;
    int watch_ = -1, send_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Standard error into a file of its own while it lives, readable meanwhile without opening
// anything.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::string out;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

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
    std::shared_ptr<HopMonitor> add(const HopInfo& hop, bool native,
                                    std::optional<std::string> local_ip = {}) {
        auto m = HopMonitor::create(hop, 5, 0.2, kReplyTimeoutMs, std::move(local_ip), system_runner(),
                                    linux_dialect(), native ? opened.engine : nullptr);
        if (net->run_in(Node::client, [&] { m->start(); }))
            monitors.push_back(m);
        else
            ADD_FAILURE() << "could not enter the client namespace";
        return m;
    }

    // A channel opened inside the client (its socket lives there), for echoes from any thread.
    std::unique_ptr<IcmpEcho> channel(std::optional<std::string> source = {}) {
        std::unique_ptr<IcmpEcho> c;
        EXPECT_TRUE(net->run_in(Node::client, [&] { c = opened.engine->open(source); }));
        return c;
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
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& m : monitors)
                if (!window_full_and_clean(*m))
                    return false;
            return true;
        },
        30s))
        << "windows did not fill with replies";
    for (const auto& m : native)
        for (const ProbeSample& sample : m->samples_copy()) {
            ASSERT_TRUE(sample.rtt.has_value()) << m->hop.ip;
            EXPECT_GE(*sample.rtt, 1) << m->hop.ip; // whole ms, at least 1
        }

    ASSERT_TRUE(net->drop_echo_requests(Node::server));
    std::int64_t before[6];
    for (std::size_t i = 0; i < 6; ++i)
        before[i] = monitors[i]->recorded.load();
    ASSERT_TRUE(wait_until(
        [&] { return native[2]->stats().win_loss == 100.0 && system[2]->stats().win_loss == 100.0; }, 60s))
        << "server win_loss: native " << native[2]->stats().win_loss << ", system "
        << system[2]->stats().win_loss;
    // Every router window holds only rounds taken while the server dropped its echoes.
    ASSERT_TRUE(wait_until(
        [&] {
            for (std::size_t i = 0; i < 6; ++i)
                if (monitors[i]->recorded.load() - before[i] < 5)
                    return false;
            return true;
        },
        60s));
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
    ASSERT_TRUE(
        wait_until([&] { return plain->recorded.load() >= 3 && sourced->recorded.load() >= 3; }, 30s));
    TearDown();
    monitors.clear();

    EXPECT_EQ(plain->sent.load(), plain->recv.load());
    EXPECT_EQ(sourced->sent.load(), sourced->recv.load());
    EXPECT_EQ(net->counter_packets(Node::server, "from_first"), plain->sent.load());
    EXPECT_EQ(net->counter_packets(Node::server, "from_second"), sourced->sent.load());
}

TEST_P(NativeIcmp, AnErrorReportEndsTheRoundAtOnceAndSilenceAtTheTimeOut) {
    // The last router answers echo for the server with "port unreachable" instead of passing it on:
    // the request is answered, but not with an echo reply.
    const auto r =
        net->exec(Node::r2, "nft 'add table ip cvt_reject; add chain ip cvt_reject forward_hook "
                            "{ type filter hook forward priority 0; }; add rule ip cvt_reject forward_hook "
                            "ip daddr 203.0.113.10 icmp type echo-request reject'");
    ASSERT_EQ(r.rc, 0) << r.output;
    auto echo = channel();
    ASSERT_TRUE(echo);
    struct Case {
        const char* ip;
        int timeout_ms;
        bool reported;
    };
    for (const Case& c : {Case{Topology::server_ip, 20000, true}, Case{"192.0.2.99", 1000, false}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(echo->echo(c.ip, c.timeout_ms).has_value()) << c.ip;
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.reported)
            EXPECT_LT(took, 10s) << c.ip << ": the report was not taken as the answer";
        else
            EXPECT_GE(took, 1000ms) << c.ip;
    }
    // Rounds of a monitor: every one lost.
    auto server = add(kPath[2], true);
    ASSERT_TRUE(wait_until([&] { return server->recorded.load() >= 3; }, 30s));
    EXPECT_EQ(server->recv.load(), 0);
    EXPECT_EQ(server->stats().win_loss, 100.0);
}

// Without a route the request never leaves the client: both engines lose the round and say it
// could not be sent, while the gateway on the link still answers.
TEST_P(NativeIcmp, ARequestWithoutARouteIsUnsentNotLost) {
    const auto r = net->exec(Node::client, "ip route del default");
    ASSERT_EQ(r.rc, 0) << r.output;
    auto native = add(kPath[2], true);
    auto system = add(kPath[2], false);
    auto gateway = add(kPath[0], true);
    for (const auto& m : {native, system})
        EXPECT_TRUE(wait_until([&] { return m->stats().win_unsent >= 3; }, 30s))
            << (m == native ? "native" : "system") << ": " << m->stats().win_unsent;
    EXPECT_EQ(native->recv.load(), 0);
    EXPECT_EQ(system->recv.load(), 0);
    ASSERT_TRUE(wait_until([&] { return gateway->recv.load() >= 3; }, 30s));
    EXPECT_EQ(gateway->stats().win_unsent, 0);
}

// A gateway that sends a redirect and a source quench for every echo request: neither ends a
// round, since the request still goes on to its destination.
TEST_P(NativeIcmp, RedirectsAndSourceQuenchAreNoLoss) {
    Forger r1(*net, Node::r1, [](const Bytes& request) {
        if (get32(request.data() + 16) != addr(Topology::server_ip))
            return std::vector<Bytes>{};
        const Bytes quote(request.begin(), request.begin() + std::min<std::size_t>(request.size(), 20 + 64));
        std::vector<Bytes> out;
        for (Bytes icmp : {Bytes{5, 1, 0, 0, 192, 0, 2, 1}, Bytes{4, 0, 0, 0, 0, 0, 0, 0}}) {
            icmp.insert(icmp.end(), quote.begin(), quote.end());
            out.push_back(ip_icmp(addr(Topology::r1_ip), addr(Topology::client_ip), icmp));
        }
        return out;
    });
    ASSERT_TRUE(r1.ok());
    auto server = add(kPath[2], true);
    ASSERT_TRUE(wait_until([&] { return server->recorded.load() >= 8; }, 60s));
    TearDown();
    monitors.clear();
    EXPECT_GE(r1.sent.load(), 16);
    EXPECT_EQ(server->recv.load(), server->sent.load());
    EXPECT_EQ(server->stats().loss_total, 0.0);
}

// Replies that do not answer our request, sent ahead of the answer: one from another address, one
// from the address asked with another payload. Both are ignored: the answer counts, and without
// it the round is lost. The server itself never answers; the router forges its answer too.
TEST_P(NativeIcmp, StrayRepliesAreIgnored) {
    ASSERT_TRUE(net->drop_echo_requests(Node::server));
    std::atomic<bool> answer{true};
    Forger r1(*net, Node::r1, [&answer](const Bytes& request) {
        if (get32(request.data() + 16) != addr(Topology::server_ip))
            return std::vector<Bytes>{};
        const std::size_t ihl = (request[0] & 0x0fu) * 4u;
        Bytes reply(request.begin() + static_cast<std::ptrdiff_t>(ihl), request.end());
        reply[0] = 0;
        Bytes foreign = reply;
        for (std::size_t i = 8; i < foreign.size() && i < 16; ++i)
            foreign[i] ^= 0x5a;
        std::vector<Bytes> out{ip_icmp(addr(Topology::r1_ip), addr(Topology::client_ip), reply),
                               ip_icmp(addr(Topology::server_ip), addr(Topology::client_ip), foreign)};
        if (answer)
            out.push_back(ip_icmp(addr(Topology::server_ip), addr(Topology::client_ip), reply));
        return out;
    });
    ASSERT_TRUE(r1.ok());
    auto server = add(kPath[2], true);
    ASSERT_TRUE(wait_until([&] { return server->recorded.load() >= 8; }, 30s));
    EXPECT_EQ(server->stats().win_loss, 0.0) << "a stray reply ended a round";

    answer = false;
    const std::int64_t before = server->recorded.load();
    ASSERT_TRUE(wait_until([&] { return server->recorded.load() - before >= 6; }, 60s));
    EXPECT_EQ(server->stats().win_loss, 100.0) << "a forged reply was taken for the answer";
    EXPECT_GE(r1.sent.load(), 3 * 8 + 2 * 5);
}

// A source address that does not exist yet when the monitor starts: its rounds are lost, one line
// says why, and once the address is added the rounds are answered again within a few.
TEST_P(NativeIcmp, ASourceAddressAddedLaterIsUsedOnceItExists) {
    StderrCapture err;
    auto m = add(kPath[2], true, std::string("192.0.2.3"));
    ASSERT_TRUE(wait_until([&] { return m->recorded.load() >= 3; }, 30s));
    EXPECT_EQ(m->recv.load(), 0);
    ASSERT_TRUE(net->add_client_address("192.0.2.3/24"));
    const std::int64_t at_add = m->recorded.load();
    ASSERT_TRUE(wait_until([&] { return m->recv.load() >= 3; }, 30s)) << "never recovered";
    // The address is tried again once a second; rounds come five a second.
    EXPECT_LE(m->recorded.load() - at_add, 3 + 10);
    EXPECT_EQ(count_of(err.text(),
                       "Native ICMP: cannot send from 192.0.2.3 (Cannot assign requested address); "
                       "its rounds are lost until the address can be used\n"),
              1u)
        << err.text();
}

// The receiver survives a failing poll: with too low a file limit poll refuses two descriptors;
// once the limit is back, replies are read again.
TEST_P(NativeIcmp, TheReceiverGoesOnAfterPollFails) {
    auto echo = channel();
    ASSERT_TRUE(echo);
    ASSERT_TRUE(echo->echo(Topology::r1_ip, kReplyTimeoutMs).has_value());
    StderrCapture err;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The reply wakes the receiver, whose next poll fails.
    echo->echo(Topology::r1_ip, kReplyTimeoutMs);
    const std::string said = "Native ICMP: waiting for replies failed (Invalid argument); trying again\n";
    wait_until([&] { return err.text().find(said) != std::string::npos; }, 20s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(echo->echo(Topology::r1_ip, kReplyTimeoutMs).has_value()) << "echo " << i;
    EXPECT_EQ(count_of(err.text(), said), 1u) << err.text();
}

// A receive buffer too small for a burst of replies: the replies it drops were answered, so the
// rounds that miss them are local overload, never loss; one line says so. The client echoes its
// own address, where nothing else can lose a packet.
TEST_P(NativeIcmp, RepliesDroppedInOurOwnBufferAreOverloadNotLoss) {
    IcmpOpenResult small;
    ASSERT_TRUE(net->run_in(Node::client, [&] { small = open_icmp_engine(1); }));
    ASSERT_TRUE(small.engine) << small.why_not;
    constexpr int kBurst = 48;
    std::vector<std::unique_ptr<IcmpEcho>> echoes(kBurst);
    ASSERT_TRUE(net->run_in(Node::client, [&] {
        for (auto& e : echoes)
            e = small.engine->open(std::nullopt);
    }));
    StderrCapture err;
    std::atomic<int> answered{0}, overloaded{0}, lost{0};
    const auto burst = [&] {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (auto& e : echoes)
            threads.emplace_back([&, echo = e.get()] {
                while (!go)
                    std::this_thread::yield();
                if (echo->echo(Topology::client_ip, 2000))
                    ++answered;
                else
                    ++(echo->last_overloaded() ? overloaded : lost);
            });
        go = true;
        for (auto& t : threads)
            t.join();
        return overloaded.load() > 0;
    };
    EXPECT_TRUE(wait_until(burst, 60s)) << "no reply was ever dropped";
    EXPECT_EQ(lost.load(), 0) << answered.load() << " answered, " << overloaded.load() << " overloaded";
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(count_of(err.text(),
                       "Native ICMP: replies were dropped in this machine's receive buffer; rounds "
                       "that timed out meanwhile count as local overload, not as loss\n"),
              1u)
        << err.text();
}

// Sockets of different sources and of different engines never share an echo identifier, so that
// no socket takes another's replies for its own.
TEST_P(NativeIcmp, EverySocketSendsWithAnIdentifierOfItsOwn) {
    ASSERT_TRUE(net->add_client_address("192.0.2.3/24"));
    std::mutex mutex;
    std::set<std::pair<std::uint32_t, std::uint16_t>> seen; // source, identifier; guarded by mutex
    int requests = 0;                                       // guarded by mutex
    Forger r1(*net, Node::r1, [&](const Bytes& request) {
        const std::size_t ihl = (request[0] & 0x0fu) * 4u;
        std::lock_guard<std::mutex> g(mutex);
        ++requests;
        seen.insert({get32(request.data() + 12),
                     static_cast<std::uint16_t>(request[ihl + 4] << 8 | request[ihl + 5])});
        return std::vector<Bytes>{};
    });
    ASSERT_TRUE(r1.ok());
    IcmpOpenResult other;
    ASSERT_TRUE(net->run_in(Node::client, [&] { other = open_icmp_engine(); }));
    ASSERT_TRUE(other.engine) << other.why_not;
    std::vector<std::unique_ptr<IcmpEcho>> echoes;
    echoes.push_back(channel());
    echoes.push_back(channel(std::string("192.0.2.3")));
    ASSERT_TRUE(net->run_in(Node::client, [&] { echoes.push_back(other.engine->open(std::nullopt)); }));
    for (int round = 0; round < 2; ++round)
        for (auto& e : echoes)
            ASSERT_TRUE(e->echo(Topology::r1_ip, kReplyTimeoutMs).has_value());
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> g(mutex);
            return requests >= 6;
        },
        10s));
    std::lock_guard<std::mutex> g(mutex);
    std::set<std::uint16_t> ids;
    for (const auto& [source, id] : seen)
        ids.insert(id);
    EXPECT_EQ(seen.size(), 3u) << "a socket changed its identifier";
    EXPECT_EQ(ids.size(), 3u) << "two sockets share an identifier";
}

// Three targets behind the same two routers, each with its monitors of hops 1-3 at 1 Hz: every
// router gets one echo request a second, not three, and each monitor takes every round. A monitor
// of the same hop at another interval has echoes of its own.
TEST_P(NativeIcmp, HopsSharedByTargetsGetOneEchoPerInterval) {
    const std::string echo = " icmp type echo-request";
    ASSERT_TRUE(net->add_counter(Node::r1, Chain::input, "to_r1", "ip daddr 192.0.2.1" + echo));
    ASSERT_TRUE(net->add_counter(Node::r2, Chain::input, "to_r2", "ip daddr 198.51.100.2" + echo));
    ASSERT_TRUE(net->add_counter(Node::server, Chain::input, "to_server", "ip daddr 203.0.113.10" + echo));
    std::vector<std::shared_ptr<HopMonitor>> shared[3];
    std::shared_ptr<HopMonitor> faster;
    const auto start = [&](const HopInfo& hop, double interval) {
        auto m = HopMonitor::create(hop, 60, interval, 900, std::nullopt, system_runner(), linux_dialect(),
                                    opened.engine);
        EXPECT_TRUE(net->run_in(Node::client, [&] { m->start(); }));
        monitors.push_back(m);
        return m;
    };
    for (int target = 0; target < 3; ++target)
        for (std::size_t h = 0; h < kPath.size(); ++h)
            shared[h].push_back(start(kPath[h], 1.0));
    faster = start(kPath[0], 0.5);
    std::this_thread::sleep_for(20s);
    TearDown();
    monitors.clear();

    const char* counters[3] = {"to_r1", "to_r2", "to_server"};
    const Node nodes[3] = {Node::r1, Node::r2, Node::server};
    for (std::size_t h = 0; h < 3; ++h) {
        SCOPED_TRACE(kPath[h].ip);
        std::int64_t rounds = 0;
        for (const auto& m : shared[h]) {
            // A monitor that joined while a round was out takes the next one.
            EXPECT_GE(m->sent.load(), 18);
            EXPECT_LE(m->sent.load(), 21);
            EXPECT_EQ(m->recv.load(), m->sent.load());
            EXPECT_EQ(m->recorded.load(), m->sent.load());
            rounds = std::max(rounds, m->sent.load());
        }
        for (const auto& m : shared[h])
            EXPECT_GE(m->sent.load(), rounds - 1);
        const std::int64_t others = h == 0 ? faster->sent.load() : 0;
        EXPECT_EQ(net->counter_packets(nodes[h], counters[h]), rounds + others);
    }
    EXPECT_GE(faster->sent.load(), 36);
    EXPECT_EQ(faster->recv.load(), faster->sent.load());
}

// Loss does not slow a hop's probing: with one echo in five dropped at the server, its monitor at
// 0.2 s sends as many echoes as the clean first router's (each request waits 900 ms for its reply
// while the next ones go out), once every 0.2 s, not 0.2 s after each reply; every round reaches the
// monitor's sinks once.
TEST_P(NativeIcmp, LossAtTheServerDoesNotSlowItsProbing) {
    struct CountingSink final : RoundSink {
        std::atomic<std::int64_t> rounds{0};
        void add_round(WallTime, const ProbeSample&) override { ++rounds; }
    };
    ASSERT_TRUE(net->drop_random(Node::server, Chain::input, 20, "icmp type echo-request"));
    std::shared_ptr<HopMonitor> router, server;
    std::shared_ptr<CountingSink> sinks[2];
    const auto started = std::chrono::steady_clock::now();
    for (int i : {0, 1}) {
        auto m = HopMonitor::create(kPath[i == 0 ? 0 : 2], 60, 0.2, HOP_ROUND_TIMEOUT_MS, std::nullopt,
                                    system_runner(), linux_dialect(), opened.engine);
        sinks[i] = std::make_shared<CountingSink>();
        m->add_round_sink(sinks[i]);
        ASSERT_TRUE(net->run_in(Node::client, [&] { m->start(); }));
        monitors.push_back(m);
        (i == 0 ? router : server) = m;
    }
    ASSERT_TRUE(wait_until([&] { return router->sent.load() >= 100; }, 60s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    TearDown();
    monitors.clear();

    const std::int64_t r_sent = router->sent.load(), s_sent = server->sent.load();
    const double s_loss = 100.0 * static_cast<double>(s_sent - server->recv.load()) / static_cast<double>(s_sent);
    std::fprintf(stderr, "in %.1f s: router %lld echoes (%.2f a second), server %lld (%.1f %% of the router's), "
                         "server loss %.1f %%\n",
                 seconds, static_cast<long long>(r_sent), static_cast<double>(r_sent) / seconds,
                 static_cast<long long>(s_sent), 100.0 * static_cast<double>(s_sent) / static_cast<double>(r_sent),
                 s_loss);
    EXPECT_GE(static_cast<double>(s_sent), 0.9 * static_cast<double>(r_sent));
    // Rounds 0.2 s apart, none missed: past 4.5 a second.
    EXPECT_GE(static_cast<double>(r_sent) / seconds, 4.5);
    EXPECT_EQ(router->recv.load(), r_sent);
    EXPECT_GT(s_loss, 5.0);
    EXPECT_LT(s_loss, 40.0);
    for (int i : {0, 1}) {
        const auto& m = i == 0 ? router : server;
        SCOPED_TRACE(m->hop.ip);
        EXPECT_EQ(m->recorded.load(), m->sent.load());
        EXPECT_EQ(sinks[i]->rounds.load(), m->recorded.load());
    }
}

// The engine's last holder can be a monitor that the socket's own thread lets go of when the monitor
// leaves its echo; the engine and its socket then end cleanly (they cannot wait for that thread from
// itself) and their descriptors are closed.
TEST_P(NativeIcmp, AnEngineWhoseLastHolderIsALeavingMonitorEndsCleanly) {
    const auto open_fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_fds();
    auto m = add(kPath[0], true);
    ASSERT_TRUE(wait_until([&] { return m->recv.load() >= 1; }, 5s));
    EXPECT_GT(open_fds(), before);
    opened.engine.reset();
    monitors.clear();
    m->running = false;
    m.reset(); // only the socket's thread holds the monitor now, and through it the engine
    EXPECT_TRUE(wait_until([&] { return open_fds() == before; }, 5s)) << open_fds() << " open, " << before
                                                                       << " before";
}

// More echoes from one source within 10 s than there are sequence numbers: each is still sent and
// answered, none waits for a number to be free again. The client echoes addresses of its own
// loopback, 10,000 a second.
TEST_P(NativeIcmp, MoreEchoesThanSequenceNumbersAreAllAnswered) {
    struct Counter : EchoRounds {
        std::atomic<bool> stop{false}, left{false};
        std::atomic<std::int64_t> begun{0}, answered{0};
        bool begin_round() override {
            if (stop)
                return false;
            ++begun;
            return true;
        }
        void end_round(const EchoOutcome& o) override {
            if (o.ms)
                ++answered;
        }
        void ended() override { left = true; }
    };
    constexpr int kParties = 2000; // at 5 Hz each
    std::vector<std::shared_ptr<Counter>> parties;
    ASSERT_TRUE(net->run_in(Node::client, [&] {
        for (int i = 0; i < kParties; ++i) {
            auto p = std::make_shared<Counter>();
            const std::string ip = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
            if (!opened.engine->join_rounds(std::nullopt, ip, 0.2, 900, p))
                return;
            parties.push_back(std::move(p));
        }
    }));
    ASSERT_EQ(parties.size(), static_cast<std::size_t>(kParties));
    const auto total = [&](auto member) {
        std::int64_t n = 0;
        for (const auto& p : parties)
            n += ((*p).*member).load();
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return total(&Counter::begun) >= 70000; }, 60s)) << total(&Counter::begun);
    for (auto& p : parties)
        p->stop = true;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& p : parties)
                if (!p->left)
                    return false;
            return true;
        },
        10s));
    EXPECT_EQ(total(&Counter::answered), total(&Counter::begun));
}

// Periodic echoes of one interval started at spread-out times are drawn to a few shared instants
// of their socket (four an interval), so that the thread wakes a few times an interval, not once per
// echo; no round goes out more than its slack (5 % of 0.4 s) earlier than one interval after the
// previous one was due, nor do rounds fall behind. Twelve echoes of the client's loopback, started 33 ms
// apart.
TEST_P(NativeIcmp, EchoesOfOneIntervalGoOutTogetherAndNeverEarlierThanTheirSlack) {
    using Clock = std::chrono::steady_clock;
    struct Times : EchoRounds {
        std::mutex mutex;
        std::vector<Clock::time_point> begun; // guarded by mutex
        std::atomic<bool> stop{false}, left{false};
        std::atomic<int> answered{0};
        bool begin_round() override {
            if (stop)
                return false;
            std::lock_guard<std::mutex> g(mutex);
            begun.push_back(Clock::now());
            return true;
        }
        void end_round(const EchoOutcome& o) override { answered += o.ms ? 1 : 0; }
        void ended() override { left = true; }
    };
    constexpr auto kInterval = 400ms, kSlack = 20ms;
    // How late a busy machine may wake the engine's thread.
    constexpr auto kLate = 15ms;
    constexpr int kParties = 12;
    std::vector<std::shared_ptr<Times>> parties;
    const auto t0 = Clock::now();
    for (int i = 0; i < kParties; ++i) {
        std::this_thread::sleep_until(t0 + kInterval * i / kParties);
        auto p = std::make_shared<Times>();
        ASSERT_TRUE(net->run_in(Node::client, [&] {
            const std::string ip = "127.0.1." + std::to_string(i + 1);
            EXPECT_TRUE(opened.engine->join_rounds(std::nullopt, ip, 0.4, 900, p));
        }));
        parties.push_back(std::move(p));
    }
    // Drawn to the socket's one instant an interval within twenty rounds (at most 380 ms after it,
    // 20 ms nearer each round); then three intervals watched.
    const auto watched = t0 + kInterval + 21 * kInterval;
    std::this_thread::sleep_until(watched + 3 * kInterval + 50ms);
    for (auto& p : parties)
        p->stop = true;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& p : parties)
            if (!p->left)
                return false;
        return true;
    }, 5s));

    std::vector<Clock::time_point> in_window;
    for (const auto& p : parties) {
        std::lock_guard<std::mutex> g(p->mutex);
        const auto& b = p->begun;
        // The first round at once, then one an interval: none missed, none more than the slack early,
        // none late but by the thread's own waking (a round sent late is followed by one on time).
        EXPECT_GE(b.size(), 25u);
        EXPECT_EQ(p->answered.load(), static_cast<int>(b.size()));
        for (std::size_t k = 1; k < b.size(); ++k) {
            EXPECT_GE(b[k] - b[k - 1], kInterval - kSlack - kLate) << "round " << k;
            EXPECT_LE(b[k] - b[k - 1], kInterval + kLate) << "round " << k;
        }
        for (auto t : b)
            if (t >= watched && t < watched + 3 * kInterval)
                in_window.push_back(t);
    }
    // Every party had three rounds in the window, all at the same three instants (rounds begun
    // within 10 ms of each other count as one).
    EXPECT_EQ(in_window.size(), static_cast<std::size_t>(3 * kParties));
    std::sort(in_window.begin(), in_window.end());
    int instants = 0;
    for (std::size_t k = 0; k < in_window.size(); ++k)
        if (k == 0 || in_window[k] - in_window[k - 1] > 10ms)
            ++instants;
    EXPECT_LE(instants, 3);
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
    // A row after each round's 900 ms time-out, while the next echoes have gone out every 0.2 s:
    // "sent" counts those in flight too, one more each row.
    const auto lines = split(dropped.output, '\n');
    ASSERT_EQ(lines.size(), 5u) << dropped.output;
    EXPECT_EQ(lines[0], "winLoss%\tavgRTT\tp95RTT\tjitter\tsent\ttotalLoss%");
    int first_sent = 0;
    for (int i = 1; i <= 3; ++i) {
        const auto cells = split(lines[i], '\t');
        ASSERT_EQ(cells.size(), 6u) << lines[i];
        EXPECT_EQ(cells[0], "100.0") << lines[i];
        EXPECT_EQ(cells[1] + cells[2] + cells[3], "") << lines[i];
        EXPECT_EQ(cells[5], "100.0") << lines[i];
        const int sent = std::stoi(cells[4]);
        if (i == 1)
            first_sent = sent;
        EXPECT_EQ(sent, first_sent + i - 1) << lines[i];
    }
    EXPECT_GE(first_sent, 4) << "the second echo waited for the first one's time-out";
    EXPECT_LE(first_sent, 6);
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
                                          std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    std::filesystem::permissions(cli, std::filesystem::perms::owner_all |
                                          std::filesystem::perms::others_read |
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
