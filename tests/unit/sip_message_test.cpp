// SIP messages as they arrive: start lines, headers (compact, folded), bodies, stream framing
// and digest challenges.
#include "core/sip/sip_message.h"

#include <gtest/gtest.h>

namespace corvane::sip {
namespace {

TEST(SipMessage, ResponsesAndRequests) {
    const std::string reply = "SIP/2.0 401 Unauthorized\r\n"
                              "v: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKabc;rport=5060\r\n"
                              "From: <sip:alice@example.test>;tag=12\r\n"
                              "To: <sip:alice@example.test>;tag=34\r\n"
                              "CSeq: 7 REGISTER\r\n"
                              "WWW-Authenticate: Digest realm=\"example.test\",\r\n"
                              "  nonce=\"abc\"\r\n"
                              "l: 4\r\n"
                              "\r\n"
                              "bodyEXTRA";
    const auto m = parse_sip_message(reply);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->is_response);
    EXPECT_EQ(m->code, 401);
    EXPECT_EQ(m->reason, "Unauthorized");
    EXPECT_EQ(m->header("via"), "SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKabc;rport=5060");
    EXPECT_EQ(m->header_param("Via", "branch"), "z9hG4bKabc");
    EXPECT_EQ(m->header_param("To", "tag"), "34");
    EXPECT_EQ(m->header_param("To", "expires"), std::nullopt);
    EXPECT_EQ(m->header("www-authenticate"), "Digest realm=\"example.test\", nonce=\"abc\"");
    EXPECT_EQ(m->cseq(), std::make_pair(7LL, std::string("REGISTER")));
    EXPECT_EQ(m->body, "body");

    const auto bye = parse_sip_message("BYE sip:corvane@192.0.2.2:5060 SIP/2.0\nCall-ID: x\nCSeq: 2 BYE\n\n");
    ASSERT_TRUE(bye);
    EXPECT_FALSE(bye->is_response);
    EXPECT_EQ(bye->method, "BYE");
    EXPECT_EQ(bye->uri, "sip:corvane@192.0.2.2:5060");
    EXPECT_EQ(bye->header("i"), "x");
    EXPECT_EQ(bye->body, "");
}

TEST(SipMessage, WhatIsNotTaken) {
    const char* bad[] = {
        "",
        "HTTP/1.1 200 OK\r\n\r\n",
        "SIP/2.0 99 Low\r\n\r\n",
        "SIP/2.0 700 High\r\n\r\n",
        "SIP/2.0 2000 Long\r\n\r\n",
        "SIP/2.0 200 OK\r\nno colon here\r\n\r\n",
        "SIP/2.0 200 OK\r\n folded first\r\n\r\n",
        "SIP/2.0 200 OK\r\nContent-Length: 10\r\n\r\nshort",
        "SIP/2.0 200 OK\r\nContent-Length: -1\r\n\r\n",
        "SIP/2.0 200 OK\r\nContent-Length: 1e3\r\n\r\n",
        "INVITE  SIP/2.0\r\n\r\n",
        "IN(VITE sip:a SIP/2.0\r\n\r\n",
        "INVITE sip:a SIP/3.0\r\n\r\n",
        // A CR without its LF, and other controls, inside a header.
        "SIP/2.0 200 OK\r\nTo: <sip:a@b>\rX-Injected: 1\r\n\r\n",
        "SIP/2.0 200 OK\r\nTo: <sip:a@b>\x1b[2J\r\n\r\n",
        "SIP/2.0 200 OK\x7f\r\n\r\n",
    };
    for (const char* b : bad)
        EXPECT_FALSE(parse_sip_message(b)) << b;
    // A NUL in a header too; a TAB is white space.
    EXPECT_FALSE(parse_sip_message(std::string("SIP/2.0 200 OK\r\nTo: a\0b\r\n\r\n", 24)));
    EXPECT_TRUE(parse_sip_message("SIP/2.0 200 OK\r\nTo:\t<sip:a@b>\r\n\r\n"));
    EXPECT_FALSE(parse_sip_message("SIP/2.0 200 OK\r\n\r\n" + std::string(MAX_MESSAGE_BYTES, 'x')));
}

TEST(SipMessage, StreamFraming) {
    const std::string one = "SIP/2.0 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    struct Case {
        std::string buffer;
        std::optional<std::size_t> length;
    };
    const Case cases[] = {
        {"", 0},
        {"SIP/2.0 200 OK\r\nContent-Len", 0},
        {one.substr(0, one.size() - 1), 0},
        {one, one.size()},
        {one + "SIP/2.0 100 Trying\r\n", one.size()},
        {"\r\n\r\n" + one, one.size() + 4}, // keep-alives before it
        {"SIP/2.0 200 OK\r\nVia: x\r\n\r\n", std::nullopt},          // no Content-Length on a stream
        {"SIP/2.0 200 OK\r\nl: x\r\n\r\n", std::nullopt},
        {"SIP/2.0 200 OK\r\nl: 99999999\r\n\r\n", std::nullopt},
        {std::string(MAX_MESSAGE_BYTES + 1, 'a'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stream_message_length(c.buffer), c.length) << c.buffer.substr(0, 60);
}

TEST(SipMessage, DigestChallenges) {
    const auto c = parse_digest_challenge(
        "Digest realm=\"sip.example.test\", nonce=\"a\\\"b\", algorithm=SHA-256, qop=\"auth,auth-int\", "
        "opaque=\"o\", stale=TRUE");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->realm, "sip.example.test");
    EXPECT_EQ(c->nonce, "a\"b");
    EXPECT_EQ(c->algorithm, "SHA-256");
    EXPECT_EQ(c->qop, (std::vector<std::string>{"auth", "auth-int"}));
    EXPECT_EQ(c->opaque, "o");
    EXPECT_TRUE(c->stale);

    const auto plain = parse_digest_challenge("digest nonce=n,realm=r");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->algorithm, "MD5");
    EXPECT_TRUE(plain->qop.empty());
    EXPECT_FALSE(plain->opaque);

    for (const char* bad : {"Basic realm=\"r\"", "Digest realm=\"r\"", "Digest nonce=\"n\"",
                            "Digest realm=\"r, nonce=\"n\"", "Digest realm=r nonce=n", "Digest =x, realm=r, nonce=n",
                            "Digestrealm=r, nonce=n"})
        EXPECT_FALSE(parse_digest_challenge(bad)) << bad;
}

} // namespace
} // namespace corvane::sip
