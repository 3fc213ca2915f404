// The quoted-header reader over byte fixtures: reports as Linux routers send them (the whole
// quote or RFC 792's 28 bytes), RFC 4884 extensions with RFC 4950 MPLS labels, the older layout
// with the structure at byte 128, and IPv6.
#include "core/probing/quoted_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return b;
}

// Each is a whole report. The probe they quote: UDP 192.0.2.2:40000 -> 203.0.113.10:5060 (IPv6:
// 2001:db8:1::2 -> 2001:db8:3::10), 12 bytes of payload, TTL 1 unless said.
//   v4_ttl_min_raw: time exceeded with its own IPv4 header (raw socket), quoting 28 bytes, EF.
//   v4_ttl_cleared: time exceeded quoting the whole probe, DSCP 0.
//   v4_port_unreach_ce: port unreachable, EF with ECN CE, TTL 61.
//   v4_ttl_rfc4884_mpls: length 32 words, then an MPLS stack of two labels.
//   v4_ttl_legacy_mpls: length 0, the structure at byte 128 (before RFC 4884).
//   v4_ttl_bad_ext: as the last, but the structure's checksum does not hold.
//   v6_ttl: ICMPv6 time exceeded, traffic class EF, hop limit 1.
//   v6_unreach_rfc4884_mpls: ICMPv6 port unreachable, length 16 words, one MPLS label.
const char* const k_v4_ttl_min_raw =
    "45c000381c46400040013187c6336402c00002020b00ea8c0000000045b800281c46400001115ebac0000202cb00710a"
    "9c4013c400145a5a";
const char* const k_v4_ttl_cleared =
    "0b00694100000000450000281c46400001115f72c0000202cb00710a9c4013c400145a5a636f7276616e652d70617468";
const char* const k_v4_port_unreach_ce =
    "0303713e0000000045bb00281c4640003d1122b7c0000202cb00710a9c4013c400145a5a636f7276616e652d70617468";
const char* const k_v4_ttl_rfc4884_mpls =
    "0b0069210020000045b800281c46400001115ebac0000202cb00710a9c4013c400145a5a636f7276616e652d70617468"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000002000602c000c0101"
    "03e85a0105dc1b01";
const char* const k_v4_ttl_legacy_mpls =
    "0b0069410000000045b800281c46400001115ebac0000202cb00710a9c4013c400145a5a636f7276616e652d70617468"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000200094c400080101"
    "49310101";
const char* const k_v4_ttl_bad_ext =
    "0b0069ca0000000045b800281c46400001115ebac0000202cb00710a9c4013c400145a5a636f7276616e652d70617468"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000002000943b00080101"
    "49310101";
const char* const k_v6_ttl =
    "030075dd000000006b8123450014110120010db800010000000000000000000220010db8000300000000000000000010"
    "9c4013c400145a5a636f7276616e652d70617468";
const char* const k_v6_unreach_rfc4884_mpls =
    "010467d9100000006b8123450014110120010db800010000000000000000000220010db8000300000000000000000010"
    "9c4013c400145a5a636f7276616e652d7061746800000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000002000800d00080101"
    "03e85b01";

std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}

struct Case {
    const char* name;
    const char* const* bytes;
    IpFamily family;
    bool with_ip;
    std::uint8_t type, code;
    std::uint8_t dscp, ecn, ttl;
    std::size_t quoted_bytes;
    bool extensions;
    std::vector<MplsLabel> mpls;
};

class QuoteCases : public ::testing::TestWithParam<Case> {};

TEST_P(QuoteCases, ReadsTheQuotedHeader) {
    const Case& c = GetParam();
    const Bytes b = hex(*c.bytes);
    const auto q = parse_icmp_quote(b.data(), b.size(), c.family, c.with_ip);
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q->type, c.type);
    EXPECT_EQ(q->code, c.code);
    EXPECT_EQ(q->dscp(), c.dscp);
    EXPECT_EQ(q->ecn(), c.ecn);
    EXPECT_EQ(q->ttl, c.ttl);
    EXPECT_EQ(q->protocol, 17);
    EXPECT_EQ(q->src_port, 40000);
    EXPECT_EQ(q->dst_port, 5060);
    EXPECT_EQ(q->udp_length, 20);
    EXPECT_EQ(q->udp_checksum, 0x5a5a);
    EXPECT_EQ(q->quoted_bytes, c.quoted_bytes);
    EXPECT_EQ(q->extensions, c.extensions);
    EXPECT_EQ(q->mpls, c.mpls);
    if (c.family == IpFamily::v4) {
        EXPECT_EQ(q->source, v4(192, 0, 2, 2));
        EXPECT_EQ(q->dest, v4(203, 0, 113, 10));
        EXPECT_EQ(q->ip_length, 40);
    } else {
        EXPECT_EQ(q->source[0], 0x20);
        EXPECT_EQ(q->source[15], 2);
        EXPECT_EQ(q->dest[15], 0x10);
        EXPECT_EQ(q->ip_length, 20);
    }
    EXPECT_EQ(q->reporter.has_value(), c.with_ip);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, QuoteCases,
    ::testing::Values(
        Case{"v4_ttl_min_raw", &k_v4_ttl_min_raw, IpFamily::v4, true, 11, 0, 46, 0, 1, 28, false, {}},
        Case{"v4_ttl_cleared", &k_v4_ttl_cleared, IpFamily::v4, false, 11, 0, 0, 0, 1, 40, false, {}},
        Case{
            "v4_port_unreach_ce", &k_v4_port_unreach_ce, IpFamily::v4, false, 3, 3, 46, 3, 61, 40, false, {}},
        Case{"v4_ttl_rfc4884_mpls",
             &k_v4_ttl_rfc4884_mpls,
             IpFamily::v4,
             false,
             11,
             0,
             46,
             0,
             1,
             40,
             true,
             {{16005, 5, false, 1}, {24001, 5, true, 1}}},
        Case{"v4_ttl_legacy_mpls",
             &k_v4_ttl_legacy_mpls,
             IpFamily::v4,
             false,
             11,
             0,
             46,
             0,
             1,
             40,
             true,
             {{299792, 0, true, 1}}},
        Case{"v4_ttl_bad_ext", &k_v4_ttl_bad_ext, IpFamily::v4, false, 11, 0, 46, 0, 1, 40, false, {}},
        Case{"v6_ttl", &k_v6_ttl, IpFamily::v6, false, 3, 0, 46, 0, 1, 60, false, {}},
        Case{"v6_unreach_rfc4884_mpls",
             &k_v6_unreach_rfc4884_mpls,
             IpFamily::v6,
             false,
             1,
             4,
             46,
             0,
             1,
             60,
             true,
             {{16005, 5, true, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuotedHeader, RawReportNamesItsReporter) {
    const Bytes b = hex(k_v4_ttl_min_raw);
    const auto q = parse_icmp_quote(b.data(), b.size(), IpFamily::v4, true);
    ASSERT_TRUE(q && q->reporter);
    EXPECT_EQ(*q->reporter, v4(198, 51, 100, 2));
}

TEST(QuotedHeader, RefusesWhatIsNoQuote) {
    const Bytes min_raw = hex(k_v4_ttl_min_raw);
    const Bytes cleared = hex(k_v4_ttl_cleared);
    const Bytes v6 = hex(k_v6_ttl);
    Bytes echo_reply = cleared;
    echo_reply[0] = 0;
    Bytes v6_echo_reply = v6;
    v6_echo_reply[0] = 129;
    const struct {
        const char* what;
        Bytes bytes;
        IpFamily family;
        bool with_ip;
    } cases[] = {
        {"empty", {}, IpFamily::v4, false},
        {"an echo reply", echo_reply, IpFamily::v4, false},
        {"an ICMPv6 echo reply", v6_echo_reply, IpFamily::v6, false},
        {"a quote one byte short of its IP header", Bytes(cleared.begin(), cleared.begin() + 27),
         IpFamily::v4, false},
        {"an IPv6 quote one byte short", Bytes(v6.begin(), v6.begin() + 47), IpFamily::v6, false},
        {"an IPv4 report read as IPv6", cleared, IpFamily::v6, false},
        {"an IPv6 report read as IPv4", v6, IpFamily::v4, false},
        {"a raw report read without its header", min_raw, IpFamily::v4, false},
        {"a datagram report read as raw", cleared, IpFamily::v4, true},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_icmp_quote(c.bytes.data(), c.bytes.size(), c.family, c.with_ip)) << c.what;
}

TEST(QuotedHeader, UdpPortsNeedEightBytesOfTheDatagram) {
    Bytes b = hex(k_v4_ttl_cleared);
    b.resize(8 + 20 + 7);
    const auto q = parse_icmp_quote(b.data(), b.size(), IpFamily::v4, false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->dscp(), 0);
    EXPECT_FALSE(q->src_port);
    EXPECT_EQ(q->quoted_bytes, 27u);
}

TEST(QuotedHeader, LengthFieldPastTheReportIsNotBelieved) {
    Bytes b = hex(k_v4_ttl_rfc4884_mpls);
    b[5] = 200; // 800 bytes, more than the report holds
    const auto q = parse_icmp_quote(b.data(), b.size(), IpFamily::v4, false);
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->extensions);
    EXPECT_EQ(q->dscp(), 46);
}

TEST(QuotedHeader, MarkingComparedApartFromTtlAndChecksum) {
    const Bytes ef = hex(k_v4_ttl_min_raw);
    const Bytes cleared = hex(k_v4_ttl_cleared);
    const Bytes ce = hex(k_v4_port_unreach_ce);
    const auto q_ef = parse_icmp_quote(ef.data(), ef.size(), IpFamily::v4, true);
    const auto q_cleared = parse_icmp_quote(cleared.data(), cleared.size(), IpFamily::v4, false);
    const auto q_ce = parse_icmp_quote(ce.data(), ce.size(), IpFamily::v4, false);
    ASSERT_TRUE(q_ef && q_cleared && q_ce);
    const struct {
        const char* what;
        const IcmpQuote& quote;
        std::uint8_t sent_ttl;
        std::optional<std::uint16_t> sent_checksum;
        MarkingSeen want;
    } cases[] = {
        // Sent with TTL 1: the quote matches but for nothing.
        {"EF kept, same TTL", *q_ef, 1, {}, {false, false, false}},
        // Sent with TTL 2 and its own checksum: the reporter's are not a remark.
        {"EF kept, TTL and checksum moved", *q_ef, 2, 0x1234, {false, false, true}},
        {"EF cleared", *q_cleared, 1, {}, {true, false, false}},
        {"ECN set on the way", *q_ce, 64, {}, {false, true, false}},
    };
    for (const auto& c : cases) {
        const MarkingSeen seen = compare_marking(c.quote, 0xb8, c.sent_ttl, c.sent_checksum);
        EXPECT_EQ(seen.dscp_changed, c.want.dscp_changed) << c.what;
        EXPECT_EQ(seen.ecn_changed, c.want.ecn_changed) << c.what;
        EXPECT_EQ(seen.ttl_or_checksum_only, c.want.ttl_or_checksum_only) << c.what;
    }
}

TEST(QuotedHeader, DscpByNameOrNumber) {
    const struct {
        const char* text;
        std::optional<int> want;
    } cases[] = {{"EF", 46}, {"ef", 46},  {"46", 46},   {"0", 0},   {"AF41", 34}, {"cs5", 40},
                 {"DF", 0},  {"BE", 0},   {"VA", 44},   {"63", 63}, {"64", {}},   {"046", {}},
                 {"", {}},   {"E F", {}}, {"AF44", {}}, {"-1", {}}, {"4a", {}},   {"CS8", {}}};
    for (const auto& c : cases)
        EXPECT_EQ(parse_dscp(c.text), c.want) << c.text;
    EXPECT_EQ(dscp_name(46), "EF");
    EXPECT_EQ(dscp_name(0), "DF");
    EXPECT_EQ(dscp_name(34), "AF41");
    EXPECT_EQ(dscp_name(7), "7");
}

} // namespace
} // namespace corvane
