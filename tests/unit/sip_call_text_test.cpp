// What a test call reads and prints: SIP URIs as typed, and the final call: line.
#include "core/sip/sip_call.h"
#include "core/sip/sip_uri.h"

#include <gtest/gtest.h>

namespace corvane::sip {
namespace {

TEST(SipUri, AsTyped) {
    struct Case {
        std::string text;
        bool ok;
        std::string user, host;
        std::optional<int> port;
        std::string transport;
        bool secure;
    };
    const Case cases[] = {
        {"sip:echo@203.0.113.10:5070", true, "echo", "203.0.113.10", 5070, "", false},
        {"SIP:1001@pbx.example.test", true, "1001", "pbx.example.test", std::nullopt, "", false},
        {"sips:alice@example.test;transport=TCP;lr", true, "alice", "example.test", std::nullopt, "tcp", true},
        {"sip:198.51.100.7", true, "", "198.51.100.7", std::nullopt, "", false},
        {"sip:echo@host:0", false, "", "", std::nullopt, "", false},
        {"sip:echo@host:65536", false, "", "", std::nullopt, "", false},
        {"sip:echo@host:50x", false, "", "", std::nullopt, "", false},
        {"sip:echo@", false, "", "", std::nullopt, "", false},
        {"sip:@host", false, "", "", std::nullopt, "", false},
        {"sip:echo@[2001:DB8:0::1]:5070", true, "echo", "[2001:db8::1]", 5070, "", false},
        {"sip:echo@[::1];transport=tcp", true, "echo", "[::1]", std::nullopt, "tcp", false},
        {"sip:echo@[2001:db8::1", false, "", "", std::nullopt, "", false},
        {"sip:echo@[192.0.2.1]", false, "", "", std::nullopt, "", false},
        {"sip:echo@[fe80::1%eth0]", false, "", "", std::nullopt, "", false},
        {"sip:echo@2001:db8::1", false, "", "", std::nullopt, "", false},
        {"sip:ec ho@host", false, "", "", std::nullopt, "", false},
        {"sip:echo@ho\r\nst", false, "", "", std::nullopt, "", false},
        {"sip:echo@host;transport=tcp\r\nX: 1", false, "", "", std::nullopt, "", false},
        {"sip:echo@-host", false, "", "", std::nullopt, "", false},
        {"tel:+15551234", false, "", "", std::nullopt, "", false},
        {"echo@host", false, "", "", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto u = parse_sip_uri(c.text);
        ASSERT_EQ(u.has_value(), c.ok);
        if (!u)
            continue;
        EXPECT_EQ(u->user, c.user);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->transport, c.transport);
        EXPECT_EQ(u->secure, c.secure);
    }
    EXPECT_EQ(uri_text(*parse_sip_uri("sip:echo@203.0.113.10:5070;transport=tcp")), "sip:echo@203.0.113.10:5070");
    EXPECT_EQ(uri_text(*parse_sip_uri("sip:echo@[::1]:5070")), "sip:echo@[::1]:5070");
}

TEST(SipCallLine, Forms) {
    CallResult answered;
    answered.code = 200;
    answered.reason = "OK";
    answered.setup_ms = 12.34;
    answered.ringing_ms = 5.06;
    answered.answered = true;
    answered.media.loss_ratio = 0.1;
    answered.media.jitter_ms = 1.25;
    answered.quality = VoiceQuality{80.0, 4.0234};
    answered.bye_code = 200;
    answered.bye_reason = "OK";
    EXPECT_EQ(call_line(answered),
              "call: 200 OK, setup 12.3 ms, post-dial 5.1 ms, loss 10.0 %, jitter 1.2 ms, MOS 4.02, BYE 200 OK");

    CallResult refused;
    refused.code = 486;
    refused.reason = "Busy\x1b[2J Here";
    refused.setup_ms = 3;
    EXPECT_EQ(call_line(refused), "call: 486 Busy\xEF\xBF\xBD[2J Here, setup 3.0 ms, no media");

    CallResult silent;
    silent.setup_ms = 32000;
    EXPECT_EQ(call_line(silent), "call: timeout, setup 32000.0 ms, no media");
    EXPECT_FALSE(silent.success());
}

} // namespace
} // namespace corvane::sip
