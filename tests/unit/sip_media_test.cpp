// A test call's media description and packets: the SDP offer and answer, RTP headers, and the
// receiver's loss, jitter, round trip and burst figures.
#include "core/sip/rtp.h"
#include "core/sip/sdp.h"

#include <gtest/gtest.h>

namespace corvane::sip {
namespace {

TEST(SipSdp, OfferHasTheCodecs) {
    EXPECT_EQ(sdp_offer("192.0.2.2", 40000, *codecs_named("g711"), 42),
              "v=0\r\no=corvane 42 42 IN IP4 192.0.2.2\r\ns=corvane test call\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
              "m=audio 40000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=ptime:20\r\n"
              "a=sendrecv\r\n");
    // An IPv6 address is of network type IP6 in the origin and the connection (RFC 4566 §5.2, §5.7).
    EXPECT_EQ(sdp_offer("2001:db8::2", 40000, *codecs_named("pcmu"), 7),
              "v=0\r\no=corvane 7 7 IN IP6 2001:db8::2\r\ns=corvane test call\r\nc=IN IP6 2001:db8::2\r\nt=0 0\r\n"
              "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\na=sendrecv\r\n");
    EXPECT_EQ(codecs_named("PCMA")->size(), 1u);
    EXPECT_FALSE(codecs_named("opus"));
}

TEST(SipSdp, Answers) {
    struct Case {
        std::string body;
        std::optional<std::string> address;
        int port;
        std::vector<int> pts;
    };
    const Case cases[] = {
        {"v=0\r\no=- 1 1 IN IP4 203.0.113.10\r\ns=-\r\nc=IN IP4 203.0.113.10\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n",
         "203.0.113.10", 6000, {0}},
        // The media-level address wins; a video stream first is passed over.
        {"v=0\nc=IN IP4 198.51.100.1\nm=video 5000 RTP/AVP 96\nc=IN IP4 198.51.100.9\nm=audio 7000/2 RTP/SAVP 8 101\n"
         "c=IN IP4 198.51.100.7/127\n",
         "198.51.100.7", 7000, {8, 101}},
        {"m=audio 0 RTP/AVP 0\r\nc=IN IP4 192.0.2.9\r\n", "192.0.2.9", 0, {0}},
        {"v=0\r\no=- 1 1 IN IP6 2001:db8::1\r\nc=IN IP6 2001:db8::1\r\nm=audio 6000 RTP/AVP 0\r\n",
         "2001:db8::1", 6000, {0}},
        {"v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 6002 RTP/AVP 8\r\nc=IN IP6 2001:db8::7\r\n", "2001:db8::7", 6002, {8}},
        // No usable address or stream.
        {"v=0\r\nc=IN IP5 2001:db8::1\r\nm=audio 6000 RTP/AVP 0\r\n", std::nullopt, 0, {}},
        {"v=0\r\nc=ATM NSAP 47.0091\r\nm=audio 6000 RTP/AVP 0\r\n", std::nullopt, 0, {}},
        {"v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 70000 RTP/AVP 0\r\n", std::nullopt, 0, {}},
        {"v=0\r\nc=IN IP4 192.0.2.1\r\nm=audio 6000 UDP/TLS 0\r\n", std::nullopt, 0, {}},
        {"", std::nullopt, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto a = parse_sdp_audio(c.body);
        ASSERT_EQ(a.has_value(), c.address.has_value());
        if (!a)
            continue;
        EXPECT_EQ(a->address, *c.address);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->payload_types, c.pts);
    }
}

TEST(SipRtp, PacketsRoundTrip) {
    RtpPacket h;
    h.payload_type = 0;
    h.marker = true;
    h.seq = 0xFFFE;
    h.timestamp = 0x01020304;
    h.ssrc = 0xDEADBEEF;
    const std::string bytes = rtp_packet(h, RTP_PAYLOAD_BYTES);
    ASSERT_EQ(bytes.size(), 172u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 0xFF); // PCMU silence
    const auto p = parse_rtp(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq, 0xFFFE);
    EXPECT_EQ(p->timestamp, 0x01020304u);
    EXPECT_EQ(p->ssrc, 0xDEADBEEFu);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payload_bytes, 160u);

    // CSRCs, an extension and padding are stepped over; what does not fit is refused.
    std::string with = bytes;
    with[0] = static_cast<char>(0x80 | 0x20 | 0x10 | 1);
    with.insert(12, std::string("\0\0\0\1" "\xbe\xde\0\1" "\0\0\0\0", 12));
    with.back() = 4;
    const auto q = parse_rtp(with);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->payload_bytes, 160u - 4u);
    for (const std::string& bad : {bytes.substr(0, 11), std::string("\x40") + bytes.substr(1),
                                   std::string("\x8f") + bytes.substr(1, 20)})
        EXPECT_FALSE(parse_rtp(bad));
    std::string zero_pad = bytes;
    zero_pad[0] = static_cast<char>(0xA0);
    zero_pad.back() = 0;
    EXPECT_FALSE(parse_rtp(zero_pad));
}

RtpPacket packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc = 7) {
    RtpPacket p;
    p.seq = seq;
    p.timestamp = ts;
    p.ssrc = ssrc;
    return p;
}

TEST(SipRtp, EchoLossJitterAndRoundTrip) {
    // 100 packets sent every 20 ms from seq 65500 (they wrap); every tenth lost on the way; the rest
    // back after 30 ms, every other one 4 ms late.
    RtpReceiver rx(7u);
    for (int i = 0; i < 100; ++i)
        rx.sent(static_cast<std::uint16_t>(65500 + i), i * 20.0);
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 9)
            continue;
        const auto seq = static_cast<std::uint16_t>(65500 + i);
        rx.add(packet(seq, 1000 + 160u * i), i * 20.0 + 30.0 + (i % 2 ? 4.0 : 0.0));
        if (i == 50)
            rx.add(packet(seq, 1000 + 160u * i), i * 20.0 + 40.0); // a duplicate
    }
    rx.add(packet(1, 1, 99), 5.0); // another source
    const MediaFigures f = rx.figures();
    EXPECT_EQ(f.expected, 100);
    EXPECT_EQ(f.received, 90);
    EXPECT_DOUBLE_EQ(f.loss_ratio, 0.10);
    ASSERT_TRUE(f.rtt_ms);
    // 40 of the 90 that came back were the late ones.
    EXPECT_NEAR(*f.rtt_ms, 30.0 + 4.0 * 40 / 90, 1e-9);
    // |D| is 4 ms between most neighbours; J tends to 4 ms.
    EXPECT_NEAR(f.jitter_ms, 4.0, 0.6);
    // Single losses: q = 1 (every loss is followed by a packet), p = 10/90 (the last packet is lost
    // too); burst ratio 1 / (p + q).
    EXPECT_NEAR(f.burst_ratio, 1.0 / (10.0 / 90.0 + 1.0), 1e-9);
}

TEST(SipRtp, OwnStreamOfTheFarEnd) {
    // A far end's own stream: expected from its sequence numbers; a burst of five lost.
    RtpReceiver rx(1234u);
    for (int i = 0; i < 50; ++i)
        rx.sent(static_cast<std::uint16_t>(i), i * 20.0);
    for (int i = 0; i < 50; ++i)
        if (i < 20 || i >= 25)
            rx.add(packet(static_cast<std::uint16_t>(300 + i), 160u * i, 555), i * 20.0 + 10.0);
    const MediaFigures f = rx.figures();
    EXPECT_EQ(f.expected, 50);
    EXPECT_EQ(f.received, 45);
    EXPECT_FALSE(f.rtt_ms);
    EXPECT_NEAR(f.jitter_ms, 0.0, 1e-9);
    EXPECT_GT(f.burst_ratio, 4.0);
    // Nothing came back of what we sent.
    RtpReceiver none(1u);
    none.sent(10, 0.0);
    none.sent(11, 20.0);
    EXPECT_EQ(none.figures().expected, 2);
    EXPECT_DOUBLE_EQ(none.figures().loss_ratio, 1.0);
}

} // namespace
} // namespace corvane::sip
