// Test calls against real far ends on loopback (sipp): echoed media over UDP and TCP, a digest
// challenge on the INVITE, a busy phone, one that rings until the call is cancelled, and one that
// hangs up itself; through the call and through corvane-cli.
#include "core/sip/sip_call.h"
#include "core/sip/sip_register.h"

#include "support/common/fixtures.h"
#include "support/posix/sip_servers.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace corvane::sip {
namespace {

using test::SippUas;

CallConfig call_to(int port, Proto proto = Proto::udp) {
    CallConfig c;
    c.transport.proto = proto;
    c.transport.server = "127.0.0.1";
    c.transport.port = port;
    c.target = *parse_sip_uri("sip:echo@127.0.0.1:" + std::to_string(port));
    c.seconds = 2.0;
    c.answer_timeout = 5.0;
    c.timeout = 3.0;
    return c;
}

// sipp's media port for this test: distinct per far end so that parallel runs do not meet.
std::vector<std::string> echo_media() {
    return {"-mi", "127.0.0.1", "-mp", std::to_string(test::free_loopback_port()), "-rtp_echo"};
}

class EchoCall : public ::testing::TestWithParam<Proto> {};

TEST_P(EchoCall, MediaComesBackWhole) {
    auto args = echo_media();
    args.insert(args.begin(), {"-sn", "uas"});
    SippUas uas("", GetParam() == Proto::tcp ? "t1" : "u1", 0, args);
    ASSERT_TRUE(uas.ready()) << uas.error();
    const CallResult r = Call(call_to(uas.port(), GetParam())).run();
    EXPECT_EQ(r.status_text(), "200 OK");
    EXPECT_TRUE(r.answered);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.rtp_sent, 100);
    EXPECT_EQ(r.media.expected, 100);
    EXPECT_EQ(r.media.received, 100);
    EXPECT_DOUBLE_EQ(r.media.loss_ratio, 0.0);
    ASSERT_TRUE(r.media.rtt_ms);
    EXPECT_LT(*r.media.rtt_ms, 20.0);
    ASSERT_TRUE(r.quality);
    EXPECT_GE(r.quality->mos, 4.3);
    ASSERT_TRUE(r.codec);
    EXPECT_EQ(r.codec->name, "PCMU");
    EXPECT_EQ(r.bye_code, 200);
    EXPECT_GT(r.setup_ms, 0.0);
    EXPECT_LT(r.setup_ms, 1000.0);
}

// The far end on ::1: signalling, SDP and media all over IPv6.
TEST_P(EchoCall, OverIpv6) {
    SippUas uas("", GetParam() == Proto::tcp ? "t1" : "u1", 0,
                {"-sn", "uas", "-mi", "::1", "-mp", std::to_string(test::free_loopback_port()), "-rtp_echo"}, "::1");
    ASSERT_TRUE(uas.ready()) << uas.error();
    CallConfig c = call_to(uas.port(), GetParam());
    c.transport.server = "::1";
    c.target = *parse_sip_uri("sip:echo@[::1]:" + std::to_string(uas.port()));
    const CallResult r = Call(c).run();
    EXPECT_EQ(r.status_text(), "200 OK") << r.detail;
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.rtp_sent, 100);
    EXPECT_EQ(r.media.received, 100);
    EXPECT_DOUBLE_EQ(r.media.loss_ratio, 0.0);
    EXPECT_EQ(r.bye_code, 200);
}

INSTANTIATE_TEST_SUITE_P(Sip, EchoCall, ::testing::Values(Proto::udp, Proto::tcp),
                         [](const auto& info) { return std::string(proto_token(info.param)); });

TEST(SipCall, DigestOnTheInvite) {
    SippUas uas("uas_auth_call.xml", "u1", 0, echo_media());
    ASSERT_TRUE(uas.ready()) << uas.error();
    struct Case {
        std::string password;
        std::string status;
        bool success;
    };
    for (const Case& c : {Case{"correct horse", "200 OK", true}, Case{"wrong", "403 Forbidden", false}}) {
        CallConfig cfg = call_to(uas.port());
        cfg.user = "alice";
        cfg.password = c.password;
        cfg.seconds = 0.5;
        const CallResult r = Call(cfg).run();
        EXPECT_EQ(r.status_text(), c.status) << c.password;
        EXPECT_EQ(r.success(), c.success) << c.password;
        EXPECT_EQ(r.answered, c.success);
    }
}

TEST(SipCall, BusyRingingAndHangingUp) {
    SippUas busy("uas_busy.xml", "u1");
    SippUas ringing("uas_ringing.xml", "u1");
    SippUas hangup("uas_hangup.xml", "u1", 0, echo_media());
    ASSERT_TRUE(busy.ready() && ringing.ready() && hangup.ready()) << busy.error() << ringing.error() << hangup.error();

    const CallResult b = Call(call_to(busy.port())).run();
    EXPECT_EQ(b.status_text(), "486 Busy Here");
    EXPECT_FALSE(b.answered);
    EXPECT_EQ(call_line(b).rfind("call: 486 Busy Here, setup ", 0), 0u) << call_line(b);
    EXPECT_NE(call_line(b).find(", no media"), std::string::npos);

    CallConfig rc = call_to(ringing.port());
    rc.answer_timeout = 1.5;
    const CallResult r = Call(rc).run();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.status_text(), "cancelled");
    ASSERT_TRUE(r.trying_ms && r.ringing_ms);
    EXPECT_LE(*r.trying_ms, *r.ringing_ms);
    EXPECT_NEAR(r.setup_ms, 1500.0, 200.0);
    EXPECT_NE(call_line(r).find(", post-dial "), std::string::npos);

    CallConfig hc = call_to(hangup.port());
    hc.seconds = 5.0;
    const CallResult h = Call(hc).run();
    EXPECT_TRUE(h.success());
    EXPECT_TRUE(h.ended_by_far_end);
    EXPECT_LT(h.rtp_sent, 150); // about a second of the five
    EXPECT_NE(call_line(h).find(", ended by the far end"), std::string::npos);
}

TEST(SipCall, CliPrintsTheCallLineAndExitsByTheOutcome) {
    auto args = echo_media();
    args.insert(args.begin(), {"-sn", "uas"});
    SippUas uas("", "u1", 0, args);
    SippUas busy("uas_busy.xml", "u1");
    ASSERT_TRUE(uas.ready() && busy.ready()) << uas.error() << busy.error();
    struct Case {
        int port;
        std::string begins;
        int rc;
    };
    for (const Case& c : {Case{uas.port(), "call: 200 OK, setup ", 0}, Case{busy.port(), "call: 486 Busy Here, setup ", 1}}) {
        const auto r = test::shell(std::string(CORVANE_CLI_PATH) + " call sip:echo@127.0.0.1:" + std::to_string(c.port) +
                                   " --seconds 1 2>&1");
        EXPECT_EQ(r.rc, c.rc) << r.output;
        ASSERT_FALSE(r.output.empty());
        ASSERT_EQ(r.output.back(), '\n');
        const auto at = r.output.rfind('\n', r.output.size() - 2);
        const std::string last = r.output.substr(at == std::string::npos ? 0 : at + 1); // the last line
        EXPECT_EQ(last.rfind(c.begins, 0), 0u) << last;
        if (c.rc == 0) {
            EXPECT_NE(last.find(", loss 0.0 %, jitter "), std::string::npos) << last;
        }
    }
}

TEST(SipCall, CliCallsAnIpv6Uri) {
    SippUas uas("", "u1", 0, {"-sn", "uas", "-mi", "::1", "-mp", std::to_string(test::free_loopback_port()), "-rtp_echo"},
                "::1");
    ASSERT_TRUE(uas.ready()) << uas.error();
    const auto r = test::shell(std::string(CORVANE_CLI_PATH) + " call 'sip:echo@[::1]:" + std::to_string(uas.port()) +
                               "' --seconds 1 2>&1");
    EXPECT_EQ(r.rc, 0) << r.output;
    EXPECT_NE(r.output.find("call: 200 OK, setup "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(", loss 0.0 %, jitter "), std::string::npos) << r.output;
}

// What REGISTER and INVITE say of our address over IPv6: bracketed in Via and Contact and the
// URIs (RFC 5118), IP6 in the SDP. A silent server on ::1 catches the first request of each.
TEST(SipIpv6, RequestsNameTheAddressInIpv6Forms) {
    Socket server = Socket::udp(IpFamily::v6);
    ASSERT_TRUE(server.valid() && server.bind_local("::1"));
    const auto at = server.local_ip_endpoint();
    ASSERT_TRUE(at);
    const std::string port = std::to_string(at->port);
    server.set_timeout(3.0);
    const auto first_request = [&](const std::function<void()>& send) {
        std::thread client(send);
        RecvResult got = server.recv_from(65535);
        client.join();
        return got.status == RecvStatus::data ? got.bytes : std::string();
    };

    RegisterConfig reg;
    reg.transport.server = "[::1]";
    reg.transport.port = at->port;
    reg.user = "alice";
    reg.timeout = 0.3;
    const std::string registering = first_request([&] { Registrar(reg).register_once(); });
    CallConfig call = call_to(at->port);
    call.transport.server = "::1";
    call.target = *parse_sip_uri("sip:echo@[::1]:" + port);
    call.answer_timeout = 0.3;
    const std::string inviting = first_request([&] { Call(call).run(); });

    struct Case {
        const std::string* request;
        std::string text; // a line or part of one
    };
    const Case cases[] = {
        {&registering, "REGISTER sip:[::1] SIP/2.0\r\n"},
        {&registering, "\r\nVia: SIP/2.0/UDP [::1]:"},
        {&registering, "\r\nFrom: <sip:alice@[::1]>;tag="},
        {&registering, "\r\nTo: <sip:alice@[::1]>\r\n"},
        {&registering, "\r\nContact: <sip:alice@[::1]:"},
        {&inviting, "INVITE sip:echo@[::1]:" + port + " SIP/2.0\r\n"},
        {&inviting, "\r\nVia: SIP/2.0/UDP [::1]:"},
        {&inviting, "\r\nTo: <sip:echo@[::1]:" + port + ">\r\n"},
        {&inviting, "\r\nFrom: <sip:corvane@[::1]>;tag="},
        {&inviting, "\r\nContact: <sip:corvane@[::1]:"},
        {&inviting, " IN IP6 ::1\r\ns=corvane test call\r\nc=IN IP6 ::1\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_NE(c.request->find(c.text), std::string::npos) << c.text << "\nin\n" << *c.request;
    // Via and Contact give the same local port.
    for (const std::string* r : {&registering, &inviting}) {
        const auto via = r->find("Via: SIP/2.0/UDP [::1]:");
        ASSERT_NE(via, std::string::npos);
        const std::string via_port = r->substr(via + 23, r->find(';', via) - via - 23);
        EXPECT_NE(r->find("@[::1]:" + via_port + ">"), std::string::npos) << *r;
    }
}

} // namespace
} // namespace corvane::sip
