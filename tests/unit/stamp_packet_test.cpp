// STAMP packets against byte fixtures laid out by hand from RFC 8762's figures (sender and
// reflector, unauthenticated and authenticated) and RFC 8972's SSID and TLVs. The HMACs were
// computed apart from this code (Python's hmac module over the same bytes).
#include "core/stream/stamp_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

std::string hex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ' || h[i] == '|') {
            ++i;
            continue;
        }
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

std::string to_hex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

const StampKey kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr std::uint64_t kT1 = 0x83AA7E8080000000ull; // 1970-01-01 00:00:00.5 UTC
constexpr std::uint64_t kT2 = 0x83AA7E8140000000ull;
constexpr std::uint64_t kT3 = 0x83AA7E8180000000ull;

// RFC 8762 figure 1 with RFC 8972's SSID: seq | timestamp | error estimate | SSID | 28 MBZ.
const std::string kSenderPlain = hex("00000001 | 83aa7e80 80000000 | 8001 | 1234 |"
                                     " 00000000000000000000000000000000000000000000000000000000");
// Figure 3: seq | 12 MBZ | timestamp | error | SSID 0 | 68 MBZ | HMAC.
const std::string kSenderAuth =
    hex("00000001 | 000000000000000000000000 | 83aa7e80 80000000 | 8001 | 0000 |"
        " 00000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000000000000000 |"
        " a85b751c3c7435e722d245b966bf6b03");
// Figure 2: seq | timestamp | error | SSID | receive ts | sender seq | sender ts | sender error |
// MBZ | sender TTL | 3 MBZ.
const std::string kReflectorPlain = hex("00000007 | 83aa7e81 80000000 | 8001 | 1234 | 83aa7e81 40000000 |"
                                        " 00000001 | 83aa7e80 80000000 | 8001 | 0000 | 3f | 000000");
// Figure 4.
const std::string kReflectorAuth =
    hex("00000007 | 000000000000000000000000 | 83aa7e81 80000000 | 8001 | 0000 00000000 |"
        " 83aa7e81 40000000 | 0000000000000000 | 00000001 | 000000000000000000000000 |"
        " 83aa7e80 80000000 | 8001 | 000000000000 | 3f | 000000000000000000000000000000 |"
        " 733302f57c411ba4a1a4d283fadd8b50");

SenderPacket sender(std::uint16_t ssid) {
    SenderPacket p;
    p.seq = 1;
    p.timestamp = kT1;
    p.error_estimate = 0x8001;
    p.ssid = ssid;
    return p;
}

ReflectorPacket reflector(std::uint16_t ssid) {
    ReflectorPacket p;
    p.seq = 7;
    p.timestamp = kT3;
    p.error_estimate = 0x8001;
    p.ssid = ssid;
    p.receive_timestamp = kT2;
    p.sender_seq = 1;
    p.sender_timestamp = kT1;
    p.sender_error_estimate = 0x8001;
    p.sender_ttl = 63;
    return p;
}

TEST(StampPacket, BasePacketsMatchTheFigures) {
    struct Case {
        const char* name;
        StampMode mode;
        std::uint16_t ssid;
        const std::string& sender_bytes;
        const std::string& reflector_bytes;
    };
    const Case cases[] = {
        {"unauthenticated", StampMode::unauthenticated, 0x1234, kSenderPlain, kReflectorPlain},
        {"authenticated", StampMode::authenticated, 0, kSenderAuth, kReflectorAuth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StampKey key = c.mode == StampMode::authenticated ? kKey : StampKey{};
        ASSERT_EQ(c.sender_bytes.size(), c.mode == StampMode::authenticated ? 112u : 44u);
        ASSERT_EQ(c.reflector_bytes.size(), c.sender_bytes.size());
        EXPECT_EQ(to_hex(encode_sender(sender(c.ssid), c.mode, key)), to_hex(c.sender_bytes));
        EXPECT_EQ(to_hex(encode_reflector(reflector(c.ssid), c.mode, key)), to_hex(c.reflector_bytes));

        const SenderParse s = parse_sender(c.sender_bytes, c.mode, key);
        ASSERT_EQ(s.status, StampParse::ok);
        EXPECT_EQ(s.packet.seq, 1u);
        EXPECT_EQ(s.packet.timestamp, kT1);
        EXPECT_EQ(s.packet.error_estimate, 0x8001);
        EXPECT_EQ(s.packet.ssid, c.ssid);
        EXPECT_TRUE(s.packet.trailer.tlvs.empty());
        EXPECT_TRUE(s.packet.trailer.opaque.empty());

        const ReflectorParse r = parse_reflector(c.reflector_bytes, c.mode, key);
        ASSERT_EQ(r.status, StampParse::ok);
        EXPECT_EQ(r.packet.seq, 7u);
        EXPECT_EQ(r.packet.timestamp, kT3);
        EXPECT_EQ(r.packet.receive_timestamp, kT2);
        EXPECT_EQ(r.packet.sender_seq, 1u);
        EXPECT_EQ(r.packet.sender_timestamp, kT1);
        EXPECT_EQ(r.packet.sender_error_estimate, 0x8001);
        EXPECT_EQ(r.packet.sender_ttl, 63);
        EXPECT_EQ(r.packet.ssid, c.ssid);
    }
}

TEST(StampPacket, AuthenticatedPacketsRefuseAWrongKeyOrAnAlteredByte) {
    EXPECT_EQ(parse_sender(kSenderAuth, StampMode::authenticated, hex("ff") + kKey.substr(1)).status,
              StampParse::bad_hmac);
    std::string altered = kReflectorAuth;
    altered[83] = '\x40'; // the sender TTL
    EXPECT_EQ(parse_reflector(altered, StampMode::authenticated, kKey).status, StampParse::bad_hmac);
    EXPECT_EQ(parse_sender(kSenderAuth.substr(0, 111), StampMode::authenticated, kKey).status,
              StampParse::too_short);
    EXPECT_EQ(parse_sender(kSenderPlain.substr(0, 43), StampMode::unauthenticated).status, StampParse::too_short);
    EXPECT_EQ(parse_reflector(kReflectorPlain.substr(0, 43), StampMode::unauthenticated).status,
              StampParse::too_short);
}

TEST(StampPacket, TlvsFollowTheBasePacket) {
    // Class of Service asking for EF back, then Extra Padding of 6 bytes (RFC 8972 4.1, 4.4).
    SenderPacket p = sender(0x1234);
    ClassOfService cos;
    cos.dscp1 = 46;
    p.trailer.tlvs = {{0, kTlvClassOfService, cos.value()}, {0, kTlvExtraPadding, std::string(6, '\0')}};
    const std::string bytes = encode_sender(p, StampMode::unauthenticated);
    EXPECT_EQ(to_hex(bytes), to_hex(kSenderPlain + hex("00 04 0004 b8000000 | 00 01 0006 000000000000")));
    const SenderParse back = parse_sender(bytes, StampMode::unauthenticated);
    ASSERT_EQ(back.status, StampParse::ok);
    EXPECT_EQ(back.packet.trailer.tlvs, p.trailer.tlvs);
}

TEST(StampPacket, AuthenticatedTlvsEndWithAnHmacTlv) {
    SenderPacket p = sender(0);
    p.trailer.tlvs = {{0, kTlvClassOfService, hex("b8000000")}};
    const std::string bytes = encode_sender(p, StampMode::authenticated, kKey);
    // The HMAC TLV covers the base packet's sequence number and the TLVs before it.
    EXPECT_EQ(to_hex(bytes), to_hex(kSenderAuth + hex("00 04 0004 b8000000 | 00 08 0010 "
                                                      "413a465caf229376680741d98ef48fa2")));
    SenderParse back = parse_sender(bytes, StampMode::authenticated, kKey);
    ASSERT_EQ(back.status, StampParse::ok);
    EXPECT_TRUE(back.tlv_hmac_ok);
    ASSERT_EQ(back.packet.trailer.tlvs.size(), 2u);
    EXPECT_EQ(back.packet.trailer.tlvs[1].type, kTlvHmac);

    std::string altered = bytes;
    altered[117] = '\x28'; // the CoS TLV's DSCP1, outside the base packet's HMAC
    back = parse_sender(altered, StampMode::authenticated, kKey);
    ASSERT_EQ(back.status, StampParse::ok);
    EXPECT_FALSE(back.tlv_hmac_ok);
}

TEST(StampPacket, BytesThatAreNotTlvsAreKeptAsTheyCame) {
    const struct {
        const char* name;
        std::string trailer;
    } cases[] = {
        {"TWAMP-light zero padding", std::string(20, '\0')},
        {"a length past the end", hex("00 01 0010 0000")},
        {"three stray bytes", hex("010203")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SenderParse s = parse_sender(kSenderPlain + c.trailer, StampMode::unauthenticated);
        ASSERT_EQ(s.status, StampParse::ok);
        EXPECT_TRUE(s.packet.trailer.tlvs.empty());
        EXPECT_EQ(s.packet.trailer.opaque, c.trailer);
        EXPECT_EQ(encode_sender(s.packet, StampMode::unauthenticated), kSenderPlain + c.trailer);
    }
}

TEST(StampPacket, ClassOfServiceBits) {
    // DSCP1 (6) | DSCP2 (6) | ECN (2) | RP (2) | 16 reserved.
    const struct {
        ClassOfService cos;
        const char* bytes;
    } cases[] = {
        {{46, 0, 0, 0}, "b8000000"},
        {{46, 46, 0, 0}, "bae00000"},
        {{0, 63, 3, 3}, "03ff0000"},
        {{46, 10, 2, 1}, "b8a90000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(c.cos.value()), c.bytes);
        EXPECT_EQ(ClassOfService::parse(hex(c.bytes)), c.cos);
    }
    EXPECT_FALSE(ClassOfService::parse(hex("b80000")));
}

TEST(StampPacket, NtpTimestamps) {
    EXPECT_EQ(ntp_timestamp(WallTime{}), 2208988800ull << 32);
    const WallTime half = WallTime{} + std::chrono::milliseconds(500); // 1970-01-01 00:00:00.5
    EXPECT_EQ(ntp_timestamp(half), kT1);
    EXPECT_EQ(wall_time_of_ntp(kT1), half);
    EXPECT_DOUBLE_EQ(ntp_difference(kT2, kT1), 0.75);
    EXPECT_DOUBLE_EQ(ntp_difference(kT1, kT2), -0.75);
    const WallTime later = WallTime{} + std::chrono::milliseconds(1577836800250); // 2020-01-01 00:00:00.25
    EXPECT_EQ(ntp_timestamp(later), (3786825600ull << 32) | 0x40000000ull);
    EXPECT_EQ(wall_time_of_ntp(ntp_timestamp(later)), later);
    // Across the NTP era's wrap in 2036.
    EXPECT_DOUBLE_EQ(ntp_difference(0x0000000100000000ull, 0xffffffff00000000ull), 2.0);
}

TEST(StampPacket, ErrorEstimates) {
    EXPECT_EQ(ErrorEstimate::from_field(0x8001).synchronised, true);
    EXPECT_EQ(ErrorEstimate::from_field(0x0001).synchronised, false);
    EXPECT_EQ(ErrorEstimate::from_field(0x4000).ptp, true);
    // 1 ms: multiplier * 2^(scale - 32) just covers it.
    const ErrorEstimate e = ErrorEstimate::covering(0.001, true);
    EXPECT_GE(e.seconds(), 0.001);
    EXPECT_LT(e.seconds(), 0.002);
    EXPECT_EQ(ErrorEstimate::from_field(e.field()).seconds(), e.seconds());
    EXPECT_EQ(ErrorEstimate::covering(0, false).field(), 0x0001); // the multiplier is never 0
}

TEST(StampPacket, KeyFiles) {
    EXPECT_EQ(parse_stamp_key("000102030405060708090a0b0c0d0e0f\n101112131415161718191A1B1C1D1E1F\n"), kKey);
    EXPECT_FALSE(parse_stamp_key("0001020304050607"));          // too short
    EXPECT_FALSE(parse_stamp_key("000102030405060708090a0b0c0d0e0g")); // not hex
    EXPECT_FALSE(parse_stamp_key("000102030405060708090a0b0c0d0e0f0")); // odd
    EXPECT_FALSE(parse_stamp_key("secret passphrase here, not hex"));
}

} // namespace
} // namespace corvane
