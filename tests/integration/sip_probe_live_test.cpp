// The SIP probe against real peers on loopback: sipp as a UAS over UDP and TCP, and small servers
// of our own for closed, refused, silent and non-SIP peers.
#include "core/probing/sip_probe.h"

#include "support/common/fixtures.h"
#include "support/posix/sip_servers.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

using test::LoopbackServer;
using test::ServerMode;
using test::SippUas;
using namespace std::chrono_literals;

std::string sipp_transport(const std::string& proto) { return proto == "TCP" ? "t1" : "u1"; }

ProbeSample one_round(SIPProbe& p) { return p.proto == "TCP" ? p._send_tcp() : p._send_udp(); }

// Runs the probe's own loop until `rounds` rounds are recorded, then stops it.
ProbeStats run_rounds(const std::shared_ptr<SIPProbe>& p, int rounds) {
    p->start();
    EXPECT_TRUE(test::wait_until([&] { return p->recorded.load() >= rounds; }, 30s));
    p->running = false;
    EXPECT_TRUE(p->join(10s));
    return p->stats();
}

class SippTransport : public ::testing::TestWithParam<std::string> {};

TEST_P(SippTransport, AnswersWith200Ok) {
    const std::string proto = GetParam();
    SippUas sipp("uas_200.xml", sipp_transport(proto));
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    auto p = SIPProbe::create("127.0.0.1", sipp.port(), proto, 5, 0.5, 5.0);
    const ProbeStats st = run_rounds(p, 3);
    EXPECT_EQ(st.last_status, "200 OK");
    EXPECT_EQ(st.win_sent, 3);
    EXPECT_EQ(st.win_loss, 0.0);
    EXPECT_EQ(st.sent_total, 3);
    EXPECT_EQ(st.loss_total, 0.0);
    ASSERT_TRUE(st.avg_rtt.has_value());
    EXPECT_GE(as_double(*st.avg_rtt), 0.0);
    ASSERT_TRUE(st.p95_rtt.has_value());
    for (const ProbeSample& s : p->samples_copy()) {
        EXPECT_TRUE(s.ok);
        ASSERT_TRUE(s.rtt.has_value());
        EXPECT_GE(*s.rtt, 0);
        EXPECT_EQ(s.code, "200 OK");
    }
}

TEST_P(SippTransport, ReasonKeepsTrailingBlanksAndLateStatusLineCounts) {
    const std::string proto = GetParam();
    struct Case {
        const char* scenario;
        const char* status;
    };
    for (const Case& c : {Case{"uas_486.xml", "486 Busy Here  "}, Case{"uas_late_status.xml", "200 OK"}}) {
        SippUas sipp(c.scenario, sipp_transport(proto));
        ASSERT_TRUE(sipp.ready()) << sipp.error();
        auto p = SIPProbe::create("127.0.0.1", sipp.port(), proto, 5, 0.5, 5.0);
        const ProbeSample s = one_round(*p);
        EXPECT_TRUE(s.ok) << c.scenario;
        EXPECT_TRUE(s.rtt.has_value());
        EXPECT_EQ(s.code, c.status) << c.scenario;
    }
}

// sipp on ::1: the probe to an IPv6 server gets its 200 over either transport.
TEST_P(SippTransport, AnswersWith200OkOverIPv6) {
    const std::string proto = GetParam();
    SippUas sipp("uas_200.xml", sipp_transport(proto), 0, {}, "::1");
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    auto p = SIPProbe::create("::1", sipp.port(), proto, 5, 0.5, 5.0);
    const ProbeStats st = run_rounds(p, 3);
    EXPECT_EQ(st.last_status, "200 OK");
    EXPECT_EQ(st.win_sent, 3);
    EXPECT_EQ(st.win_loss, 0.0);
    for (const ProbeSample& s : p->samples_copy()) {
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.code, "200 OK");
    }
}

// A server given by name, from a hosts file that only this run sees (a mount namespace of its
// own), with an IPv4 and an IPv6 address: with --family 6 the probe goes to sipp on ::1 and gets
// its 200; by default, and with --family 4, the name stays IPv4, where nobody answers.
TEST_P(SippTransport, ANameWithFamilyIpv6IsProbedOverIpv6) {
    CORVANE_NEED_NETNS(); // root, for the mount namespace
    const std::string proto = GetParam();
    SippUas sipp("uas_200.xml", sipp_transport(proto), 0, {}, "::1");
    ASSERT_TRUE(sipp.ready()) << sipp.error();
    const std::string hosts = "/tmp/corvane_sipname_" + std::to_string(getpid()) + "_" + proto;
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 sip.corvane.test\n::1 sip.corvane.test\n";
    auto run = [&](const std::string& family) {
        return test::shell("unshare -m sh -c 'mount --bind " + hosts + " /etc/hosts && " +
                           std::string(CORVANE_CLI_PATH) + " sip sip.corvane.test --port " +
                           std::to_string(sipp.port()) + " --proto " + proto + " --count 2 --interval 0.3 --timeout 1" +
                           family + "' 2>&1");
    };
    const auto six = run(" --family 6");
    EXPECT_EQ(six.rc, 0) << six.output;
    EXPECT_NE(six.output.find("sip.corvane.test\t" + std::to_string(sipp.port()) + "\t" + proto + "\t0.0\t"),
              std::string::npos)
        << six.output;
    EXPECT_NE(six.output.find("\t200 OK\n"), std::string::npos) << six.output;
    for (const std::string family : {"", " --family 4"}) {
        const auto four = run(family);
        EXPECT_EQ(four.rc, 0) << four.output;
        EXPECT_EQ(four.output.find("200 OK"), std::string::npos) << family << "\n" << four.output;
    }
    std::remove(hosts.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sipp, SippTransport, ::testing::Values("UDP", "TCP"));

TEST(SIPProbeOwnServers, RepliesAndFailures) {
    struct Case {
        const char* what;
        bool tcp;
        ServerMode mode;
        std::string reply;
        bool ok;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"non-SIP reply over UDP", false, ServerMode::reply, "HELLO there\r\n", true, "OK"},
        {"non-SIP reply over TCP", true, ServerMode::reply, "HTTP/1.1 400 Bad Request\r\n\r\n", true, "OK"},
        {"empty datagram", false, ServerMode::reply, "", true, "OK"},
        {"no reason phrase", false, ServerMode::reply, "SIP/2.0 200\r\nVia: SIP/2.0/UDP 127.0.0.1:5060\r\n\r\n",
         true, "200 Via: SIP/2.0/UDP 127.0.0.1:5060"},
        {"undecodable bytes dropped", true, ServerMode::reply, "SIP/2.0 503 Serv\xff\xfeice\r\n\r\n", true,
         "503 Service"},
        {"accept and close", true, ServerMode::close, "", false, "no-reply"},
        {"silent TCP", true, ServerMode::silent, "", false, "timeout"},
    };
    for (const Case& c : cases) {
        LoopbackServer server(c.tcp, c.mode, c.reply);
        // Generous for answers, short where only the time-out can end the round.
        const double timeout = c.mode == ServerMode::silent ? 0.3 : 5.0;
        auto p = SIPProbe::create("127.0.0.1", server.port(), c.tcp ? "TCP" : "UDP", 5, 0.5, timeout);
        const ProbeSample s = one_round(*p);
        EXPECT_EQ(s.ok, c.ok) << c.what;
        EXPECT_EQ(s.rtt.has_value(), c.ok) << c.what;
        EXPECT_EQ(s.code, c.status) << c.what;
        EXPECT_EQ(server.requests(), 1) << c.what;
        // The request on the wire names the transport it went over.
        if (c.mode != ServerMode::close) {
            EXPECT_NE(server.last_request().find(c.tcp ? "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK"
                                                       : "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK"),
                      std::string::npos)
                << c.what;
        }
    }
}

TEST(SIPProbeOwnServers, OnlyTheFirstReadOfALongReplyCounts) {
    const std::string big = "SIP/2.0 200 OK\r\n" + std::string(5000, 'x') + "\r\n";
    for (bool tcp : {false, true}) {
        LoopbackServer server(tcp, ServerMode::reply, big);
        auto p = SIPProbe::create("127.0.0.1", server.port(), tcp ? "TCP" : "UDP", 5, 0.5, 5.0);
        const ProbeSample s = one_round(*p);
        EXPECT_TRUE(s.ok) << tcp;
        EXPECT_EQ(s.code, "200 OK") << tcp;
    }
}

TEST(SIPProbeOwnServers, SilentUdpTimesOutAfterTheTimeOutRefusedTcpAtOnce) {
    LoopbackServer silent(false, ServerMode::silent);
    auto udp = SIPProbe::create("127.0.0.1", silent.port(), "UDP", 5, 0.5, 0.4);
    auto t0 = std::chrono::steady_clock::now();
    ProbeSample s = udp->_send_udp();
    const auto udp_took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, "timeout");
    EXPECT_EQ(s.rtt, std::nullopt);
    EXPECT_GE(udp_took, 400ms);
    EXPECT_EQ(silent.requests(), 1);

    // A refusal is an answer: it must not wait for the (long) time-out.
    test::RefusingPort refusing;
    auto tcp = SIPProbe::create("127.0.0.1", refusing.port(), "TCP", 5, 0.5, 30.0);
    t0 = std::chrono::steady_clock::now();
    s = tcp->_send_tcp();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, "timeout");
}

TEST(SIPProbeOwnServers, TimeIsTruncatedToWholeMilliseconds) {
    LoopbackServer server(false, ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
    const auto base = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    // Readings in pairs: the start of a round, then the arrival of its reply.
    const std::vector<std::chrono::steady_clock::time_point> readings = {
        base, base + 999us, base, base + 1999us, base, base + 1000us, base, base + 57999us};
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto p = SIPProbe::create("127.0.0.1", server.port(), "UDP", 5, 0.5, 5.0, std::nullopt, system_wall_clock(),
                              [readings, next] { return readings[next->fetch_add(1) % readings.size()]; });
    std::vector<std::int64_t> got;
    for (int i = 0; i < 4; ++i) {
        const ProbeSample s = p->_send_udp();
        ASSERT_TRUE(s.ok);
        got.push_back(s.rtt.value_or(-1));
    }
    EXPECT_EQ(got, (std::vector<std::int64_t>{0, 1, 1, 57}));
}

TEST(SIPProbeOwnServers, HostNameAndSourceAddress) {
    for (bool tcp : {false, true}) {
        LoopbackServer server(tcp, ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
        auto named = SIPProbe::create("localhost", server.port(), tcp ? "TCP" : "UDP", 5, 0.5, 5.0);
        EXPECT_EQ(one_round(*named).code, "200 OK") << tcp;

        // The source address is used for the socket and named in the request.
        auto sourced = SIPProbe::create("127.0.0.1", server.port(), tcp ? "TCP" : "UDP", 5, 0.5, 5.0,
                                        std::optional<std::string>(" 127.0.0.2 "));
        const ProbeSample s = one_round(*sourced);
        EXPECT_TRUE(s.ok) << tcp;
        EXPECT_EQ(server.last_peer(), "127.0.0.2") << tcp;
        const std::string req = server.last_request();
        EXPECT_NE(req.find(" 127.0.0.2:5060;branch="), std::string::npos) << req;
        EXPECT_NE(req.find("Call-ID: "), std::string::npos);
        EXPECT_NE(req.find("@127.0.0.2\r\nCSeq: 1 OPTIONS\r\n"), std::string::npos) << req;
    }
}

// A server on ::1 that answers one request as a server behind RFC 3581 does: the reply's Via
// gets received= (an IPv6 address, unbracketed as RFC 3261 writes it) and the port the request
// came from, and goes back to that port.
TEST(SIPProbeOwnServers, IPv6RequestNamesItsSourceInBracketsAndTheReplyComesToItsPort) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        const int fd = ::socket(AF_INET6, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        if (tcp) {
            ASSERT_EQ(::listen(fd, 1), 0);
        }
        std::string request;
        int peer_port = 0;
        std::thread server([&] {
            char buf[2048];
            sockaddr_in6 from{};
            socklen_t flen = sizeof from;
            const int conn = tcp ? ::accept(fd, reinterpret_cast<sockaddr*>(&from), &flen) : fd;
            if (conn < 0)
                return;
            const ssize_t n = tcp ? ::recv(conn, buf, sizeof buf, 0)
                                  : ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n > 0) {
                request.assign(buf, static_cast<std::size_t>(n));
                peer_port = ntohs(from.sin6_port);
                const std::string reply = "SIP/2.0 200 OK\r\nVia: SIP/2.0/" + std::string(tcp ? "TCP" : "UDP") +
                                          " [::1]:5060;branch=z9hG4bK1;rport=" + std::to_string(peer_port) +
                                          ";received=::1\r\nContent-Length: 0\r\n\r\n";
                if (tcp)
                    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
                else
                    (void)::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
            if (tcp)
                ::close(conn);
        });
        auto p = SIPProbe::create("::1", ntohs(sa.sin6_port), tcp ? "TCP" : "UDP", 5, 0.5, 5.0,
                                  std::optional<std::string>(tcp ? " ::1 " : ""));
        const ProbeSample s = one_round(*p);
        server.join();
        ::close(fd);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.code, "200 OK");
        EXPECT_NE(peer_port, 5060);
        const std::string via = std::string("Via: SIP/2.0/") + (tcp ? "TCP" : "UDP") + " [::1]:5060;branch=z9hG4bK";
        EXPECT_EQ(request.rfind("OPTIONS sip:[::1] SIP/2.0\r\n" + via, 0), 0u) << request;
        EXPECT_NE(request.find(";rport\r\nMax-Forwards: 70\r\nFrom: <sip:monitor@[::1]>\r\nTo: <sip:[::1]>\r\n"),
                  std::string::npos)
            << request;
        EXPECT_NE(request.find("@[::1]\r\nCSeq: 1 OPTIONS\r\nContact: <sip:monitor@[::1]>\r\n"), std::string::npos)
            << request;
    }
}

TEST(SIPProbeOwnServers, UnbindableSourceUdpGoesOnTcpFails) {
    // With non-local binds allowed the address would bind, and replies would leave loopback.
    std::ifstream nonlocal("/proc/sys/net/ipv4/ip_nonlocal_bind");
    int allowed = 0;
    nonlocal >> allowed;
    if (allowed)
        GTEST_SKIP() << "net.ipv4.ip_nonlocal_bind is set: 192.0.2.77 would bind";
    const std::optional<std::string> source("192.0.2.77");

    LoopbackServer udp_server(false, ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
    auto udp = SIPProbe::create("127.0.0.1", udp_server.port(), "UDP", 5, 0.5, 5.0, source);
    const ProbeSample u = udp->_send_udp();
    EXPECT_TRUE(u.ok);
    EXPECT_EQ(u.code, "200 OK");
    EXPECT_EQ(udp_server.last_peer(), "127.0.0.1");
    // The request still names the configured source.
    EXPECT_NE(udp_server.last_request().find("From: <sip:monitor@192.0.2.77>"), std::string::npos);

    LoopbackServer tcp_server(true, ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
    auto tcp = SIPProbe::create("127.0.0.1", tcp_server.port(), "TCP", 5, 0.5, 5.0, source);
    const ProbeSample t = tcp->_send_tcp();
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.code, "timeout");
    EXPECT_EQ(tcp_server.requests(), 0);
}

TEST(SIPProbeOwnServers, UnknownTransportSendsNothing) {
    LoopbackServer udp(false, ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
    auto p = SIPProbe::create("127.0.0.1", udp.port(), "sctp", 5, 0.5, 5.0);
    ASSERT_EQ(p->proto, "SCTP");
    std::atomic<int> pauses{0};
    p->sleep = [&pauses](double s) {
        EXPECT_EQ(s, 0.5);
        pauses.fetch_add(1);
    };
    const ProbeStats st = run_rounds(p, 4);
    EXPECT_GE(st.sent_total, 4);
    EXPECT_EQ(st.loss_total, 100.0);
    EXPECT_EQ(st.win_loss, 100.0);
    EXPECT_EQ(st.last_status, "bad-proto");
    for (const ProbeSample& s : p->samples_copy()) {
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.code, "bad-proto");
    }
    EXPECT_GE(pauses.load(), 4);
    EXPECT_EQ(udp.requests(), 0);
}

TEST(SIPProbeThreads, SeveralProbesRunAndStop) {
    LoopbackServer udp(false, ServerMode::reply, "SIP/2.0 200 OK\r\n\r\n");
    LoopbackServer tcp(true, ServerMode::reply, "SIP/2.0 404 Not Found\r\n\r\n");
    LoopbackServer closing(true, ServerMode::close);
    std::vector<std::shared_ptr<SIPProbe>> probes = {
        SIPProbe::create("127.0.0.1", udp.port(), "UDP", 5, 0.5, 5.0),
        SIPProbe::create("127.0.0.1", udp.port(), "udp", 5, 0.5, 5.0),
        SIPProbe::create("127.0.0.1", tcp.port(), "TCP", 5, 0.5, 5.0),
        SIPProbe::create("127.0.0.1", closing.port(), "TCP", 5, 0.5, 5.0),
        SIPProbe::create("127.0.0.1", 70000, "UDP", 5, 0.5, 5.0),
        SIPProbe::create("127.0.0.1", udp.port(), "XYZ", 5, 0.5, 5.0),
    };
    // Short pauses keep many rounds going while stats are read from this thread.
    for (auto& p : probes) {
        p->sleep = [](double) { std::this_thread::sleep_for(2ms); };
        p->start();
    }
    const bool enough = test::wait_until(
        [&] {
            for (auto& p : probes) {
                const ProbeStats st = p->stats();
                EXPECT_LE(st.win_sent, 5);
                if (st.win_sent < 5)
                    return false;
            }
            return true;
        },
        30s);
    EXPECT_TRUE(enough);
    for (auto& p : probes)
        p->running = false;
    const char* expected[] = {"200 OK", "200 OK", "404 Not Found", "no-reply", "timeout", "bad-proto"};
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_TRUE(probes[i]->join(10s)) << i;
        const ProbeStats st = probes[i]->stats();
        EXPECT_EQ(st.last_status, expected[i]) << i;
        EXPECT_EQ(st.sent_total, probes[i]->recorded.load()) << i;
    }
    // Dropped while their threads may still be finishing: the threads keep them alive.
    probes.clear();
}

// corvane-cli against sipp on one port over both transports.
TEST(SipCli, BothTransportsAgainstSipp) {
    SippUas over_udp("uas_200.xml", "u1");
    ASSERT_TRUE(over_udp.ready()) << over_udp.error();
    SippUas over_tcp("uas_200.xml", "t1", over_udp.port());
    ASSERT_TRUE(over_tcp.ready()) << over_tcp.error();
    const std::string port = std::to_string(over_udp.port());
    const auto r = test::shell(std::string(CORVANE_CLI_PATH) + " sip 127.0.0.1 --port " + port +
                               " --proto Both --count 3 --interval 0.5 --timeout 5");
    ASSERT_EQ(r.rc, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "server\tport\tproto\twinLoss%\tavgRTT\tp95RTT\tjitter\tsent\ttotalLoss%\tlastStatus");
    int rows = 0;
    while (std::getline(lines, line)) {
        const std::string proto = rows % 2 == 0 ? "UDP" : "TCP";
        EXPECT_TRUE(line.starts_with("127.0.0.1\t" + port + "\t" + proto + "\t0.0\t")) << line;
        EXPECT_TRUE(line.ends_with("\t0.0\t200 OK")) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 6) << r.output;
}

} // namespace
} // namespace corvane
