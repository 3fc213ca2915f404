// Test calls against real far ends on loopback (sipp): echoed media over UDP and TCP, a digest
// challenge on the INVITE, a busy phone, one that rings until the call is cancelled, and one that
// hangs up itself; through the call and through corvane-cli.
#include "core/sip/sip_call.h"

#include "support/common/fixtures.h"
#include "support/posix/sip_servers.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <fstream>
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

} // namespace
} // namespace corvane::sip
