// The OPTIONS request bytes, the status of a reply, and the probe's settings and offline rounds.
#include "core/probing/sip_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace corvane {
namespace {

// Returns the given epoch milliseconds, one per reading (the last one repeats).
class SteppingClock : public WallClock {
public:
    explicit SteppingClock(std::vector<std::int64_t> ms) : ms_(std::move(ms)) {}
    WallTime now() const override {
        const std::size_t i = std::min(next_.fetch_add(1), ms_.size() - 1);
        return WallTime(std::chrono::milliseconds(ms_[i]));
    }

private:
    std::vector<std::int64_t> ms_;
    mutable std::atomic<std::size_t> next_{0};
};

TEST(GenSipOptions, ExampleRequestByteForByte) {
    const SteppingClock clock({1734221234567});
    const std::string expected = "OPTIONS sip:192.0.2.10 SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1234567\r\n"
                                 "Max-Forwards: 70\r\n"
                                 "From: <sip:monitor@127.0.0.1>\r\n"
                                 "To: <sip:192.0.2.10>\r\n"
                                 "Call-ID: 1734221234567@127.0.0.1\r\n"
                                 "CSeq: 1 OPTIONS\r\n"
                                 "Contact: <sip:monitor@127.0.0.1>\r\n"
                                 "Content-Length: 0\r\n"
                                 "\r\n";
    const std::string got = gen_sip_options("192.0.2.10", "monitor", "127.0.0.1", "UDP", clock);
    EXPECT_EQ(got.size(), 264u);
    EXPECT_EQ(got, expected);
}

TEST(GenSipOptions, BranchFromFirstReadingCallIdFromSecond) {
    // The branch drops everything above seven digits and never pads: 1734220000042 -> 42.
    const SteppingClock clock({1734220000042, 1734220000043});
    const std::string got = gen_sip_options("sip.example.test", "ops", "198.51.100.7", "tcp", clock);
    EXPECT_EQ(got, "OPTIONS sip:sip.example.test SIP/2.0\r\n"
                   "Via: SIP/2.0/TCP 198.51.100.7:5060;branch=z9hG4bK42\r\n"
                   "Max-Forwards: 70\r\n"
                   "From: <sip:ops@198.51.100.7>\r\n"
                   "To: <sip:sip.example.test>\r\n"
                   "Call-ID: 1734220000043@198.51.100.7\r\n"
                   "CSeq: 1 OPTIONS\r\n"
                   "Contact: <sip:ops@198.51.100.7>\r\n"
                   "Content-Length: 0\r\n"
                   "\r\n");
}

TEST(GenSipOptions, IPv6HostsInBracketsAndTheViaAsksForRport) {
    const SteppingClock clock({1734221234567});
    const std::string got = gen_sip_options("2001:db8:4::2", "monitor", "2001:db8:1::2", "UDP", clock);
    EXPECT_EQ(got, "OPTIONS sip:[2001:db8:4::2] SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP [2001:db8:1::2]:5060;branch=z9hG4bK1234567;rport\r\n"
                   "Max-Forwards: 70\r\n"
                   "From: <sip:monitor@[2001:db8:1::2]>\r\n"
                   "To: <sip:[2001:db8:4::2]>\r\n"
                   "Call-ID: 1734221234567@[2001:db8:1::2]\r\n"
                   "CSeq: 1 OPTIONS\r\n"
                   "Contact: <sip:monitor@[2001:db8:1::2]>\r\n"
                   "Content-Length: 0\r\n"
                   "\r\n");
    // Either side alone in IPv6 is bracketed too, in its RFC 5952 form; IPv4 beside it stays as is.
    const SteppingClock again({1000, 1000, 1000, 1000});
    const std::string mixed = gen_sip_options("2001:DB8:0:0::10", "monitor", "192.0.2.2", "TCP", again);
    EXPECT_NE(mixed.find("OPTIONS sip:[2001:db8::10] SIP/2.0\r\n"), std::string::npos) << mixed;
    EXPECT_NE(mixed.find("Via: SIP/2.0/TCP 192.0.2.2:5060;branch=z9hG4bK1000;rport\r\n"), std::string::npos)
        << mixed;
    EXPECT_NE(mixed.find("From: <sip:monitor@192.0.2.2>\r\n"), std::string::npos) << mixed;
    // A name stays a name.
    const std::string name = gen_sip_options("sip.example.test", "monitor", "::1", "UDP", again);
    EXPECT_NE(name.find("OPTIONS sip:sip.example.test SIP/2.0\r\nVia: SIP/2.0/UDP [::1]:5060;"), std::string::npos)
        << name;
}

TEST(GenSipOptions, EmptyTransportIsUdpAndDefaultsApply) {
    const SteppingClock clock({1000});
    const std::string got = gen_sip_options("192.0.2.1", "monitor", "127.0.0.1", "", clock);
    EXPECT_NE(got.find("Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1000\r\n"), std::string::npos) << got;
    // The defaults read the system clock; only the fixed parts can be compared.
    const std::string dflt = gen_sip_options("192.0.2.1");
    EXPECT_TRUE(dflt.starts_with("OPTIONS sip:192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK"));
    EXPECT_NE(dflt.find("\r\nFrom: <sip:monitor@127.0.0.1>\r\n"), std::string::npos);
    EXPECT_TRUE(dflt.ends_with("\r\nContent-Length: 0\r\n\r\n"));
}

TEST(SipReplyStatus, Table) {
    struct Case {
        std::string reply;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"SIP/2.0 200 OK\r\nVia: x\r\n\r\n", "200 OK"},
        {"SIP/2.0 404 Not Found\r\n", "404 Not Found"},
        {"Garbage line\r\nX: y\r\nSIP/2.0 180 Ringing\r\n", "180 Ringing"},
        {"SIP/2.0 486  Busy Here  \r\n", "486 Busy Here  "},
        // Without a reason the white space runs over the line end into the next line.
        {"SIP/2.0 200\r\nVia: SIP/2.0/UDP 127.0.0.1:5060\r\n", "200 Via: SIP/2.0/UDP 127.0.0.1:5060"},
        {"HTTP/1.1 200 OK\r\n", "OK"},
        {"", "OK"},
        {"xSIP/2.0 200 OK", "OK"},
        {" SIP/2.0 200 OK", "OK"},
        {"foo\rSIP/2.0 200 OK", "OK"}, // a line starts only after LF
        {"SIP/2.0 2x0 OK", "OK"},
        {"SIP/2.0 200", "OK"},
        {"SIP/2.0 200 \r\n", "OK"},
        {"SIP/2.0  200\r\n\r\n", "OK"},
        // White space to the end of the text: the reason is its last character that is no line end.
        {"SIP/2.0 200 \n  \n", "200  "},
        {"SIP/2.0 200 \r\n \r\n", "200  "},
        {"SIP/2.0\t\t200\tOK", "200 OK"},
        {"SIP/2.0\r\n200\r\nOK", "200 OK"},
        {"SIP/2.0\x1c" "200\x1dOK", "200 OK"},
        {"SIP/2.0 200 OK\r\nSIP/2.0 500 Err", "200 OK"},
        {"SIP/2.0 abc\nSIP/2.0 500 Server Error", "500 Server Error"},
        {std::string("SIP/2.0 200 OK\0tail\r\n", 21), std::string("200 OK\0tail", 11)},
        // Unicode white space and decimal digits count as such; U+2028 is no line end here.
        {"SIP/2.0 \u0662\u0660\u0660 OK", "\u0662\u0660\u0660 OK"},
        {"SIP/2.0\u3000\U0001D7CE\U0001D7CF\u2009Fine", "\U0001D7CE\U0001D7CF Fine"},
        {"SIP/2.0 200\u00a0OK\u2028more", "200 OK\u2028more"},
        {"SIP/2.0 200\u0085", "OK"},
        {"SIP/2.0 200 \u0085", "200 \u0085"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sip_reply_status(c.reply), c.status) << "reply: " << c.reply;
}

TEST(SIPProbe, SettingsAreNormalised) {
    auto p = SIPProbe::create("192.0.2.10", 5060, "tcp", 2, 0.1, 3, std::optional<std::string>("  198.51.100.7\t"));
    EXPECT_EQ(p->server_ip, "192.0.2.10");
    EXPECT_EQ(p->port, 5060);
    EXPECT_EQ(p->proto, "TCP");
    EXPECT_EQ(p->window, 5);
    EXPECT_EQ(p->interval, 0.5);
    EXPECT_EQ(p->timeout, 3.0);
    EXPECT_EQ(p->local_ip, std::optional<std::string>("198.51.100.7"));
    EXPECT_TRUE(p->running.load());

    auto d = SIPProbe::create("sip.example.test", 5061);
    EXPECT_EQ(d->proto, "UDP");
    EXPECT_EQ(d->window, 60);
    EXPECT_EQ(d->interval, 2.0);
    EXPECT_EQ(d->timeout, 1.5);
    EXPECT_EQ(d->local_ip, std::nullopt);
    EXPECT_EQ(SIPProbe::create("x", 1, "UDP", 60, 2.0, 1.5, std::optional<std::string>(" \t"))->local_ip,
              std::nullopt);
    EXPECT_EQ(SIPProbe::create("x", 1, "sctp")->proto, "SCTP");

    const ProbeStats st = d->stats();
    EXPECT_EQ(st.win_sent, 0);
    EXPECT_EQ(st.sent_total, 0);
    EXPECT_EQ(st.last_status, "");
}

TEST(SIPProbe, RoundsThatCannotSend) {
    struct Case {
        int port;
        const char* proto;
        const char* status;
    };
    // No traffic can leave in these: a transport we do not speak, or a port no socket takes.
    for (const Case& c : {Case{5060, "SCTP", "bad-proto"}, Case{5060, "", "bad-proto"},
                          Case{70000, "UDP", "timeout"}, Case{70000, "TCP", "timeout"},
                          Case{-1, "UDP", "timeout"}, Case{-1, "TCP", "timeout"}}) {
        SCOPED_TRACE(std::to_string(c.port) + " " + c.proto);
        auto p = SIPProbe::create("127.0.0.1", c.port, c.proto, 5, 0.5, 0.2);
        const ProbeSample s = p->proto == "UDP" ? p->_send_udp() : p->proto == "TCP" ? p->_send_tcp() : ProbeSample{};
        if (p->proto == "UDP" || p->proto == "TCP") {
            EXPECT_FALSE(s.ok) << c.port << " " << c.proto;
            EXPECT_EQ(s.rtt, std::nullopt);
            EXPECT_EQ(s.code, c.status);
        }
        // Through the loop: each round counted as sent and lost, its status the last one.
        p->sleep = [p = p.get()](double) { p->running = false; };
        p->start();
        ASSERT_TRUE(p->join(std::chrono::seconds(30)));
        const ProbeStats st = p->stats();
        EXPECT_EQ(st.sent_total, 1) << c.proto;
        EXPECT_EQ(st.win_sent, 1);
        EXPECT_EQ(st.win_loss, 100.0);
        EXPECT_EQ(st.loss_total, 100.0);
        EXPECT_EQ(st.avg_rtt, std::nullopt);
        EXPECT_EQ(st.last_status, c.status);
    }
}

} // namespace
} // namespace corvane
