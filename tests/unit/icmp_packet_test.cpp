#include "core/platform/icmp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = IcmpEvent::Kind;

constexpr std::uint32_t kClient = 0xc0000202; // 192.0.2.2
constexpr std::uint32_t kRouter = 0xc6336402; // 198.51.100.2
constexpr std::uint32_t kServer = 0xcb00710a; // 203.0.113.10

Bytes ip_header(std::uint32_t from, std::uint32_t to, std::uint8_t protocol = 1) {
    Bytes h(20);
    h[0] = 0x45;
    h[8] = 64;
    h[9] = protocol;
    for (int i = 0; i < 4; ++i) {
        h[12 + i] = static_cast<std::uint8_t>(from >> (24 - 8 * i));
        h[16 + i] = static_cast<std::uint8_t>(to >> (24 - 8 * i));
    }
    return h;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes request() {
    const auto p = icmp_echo_request(0x1234, 0x0102, 0x0123456789abcdefULL, 42'000'000'000ULL);
    return Bytes(p.begin(), p.end());
}

Bytes reply() {
    Bytes r = request();
    r[0] = 0;
    return r;
}

Bytes first(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// An error report of `type` from the router quoting the request to the server, cut to `quoted`
// bytes of its ICMP message.
Bytes error_report(std::uint8_t type, std::size_t quoted = 64, std::uint8_t protocol = 1) {
    Bytes icmp{type, 1, 0, 0, 0, 0, 0, 0};
    Bytes req = request();
    req.resize(quoted);
    return cat(ip_header(kRouter, kClient), cat(icmp, cat(ip_header(kClient, kServer, protocol), req)));
}

std::optional<IcmpEvent> parse(const Bytes& b, bool with_ip) {
    return parse_icmp_packet(b.data(), b.size(), with_ip);
}

TEST(IcmpPacket, RequestCarriesItsFieldsAndAValidChecksum) {
    const Bytes r = request();
    ASSERT_EQ(r.size(), 8 + ICMP_ECHO_PAYLOAD);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < r.size(); i += 2)
        sum += static_cast<std::uint32_t>(r[i] << 8 | r[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{8, 0, r[2], r[3], 0x12, 0x34, 0x01, 0x02}));
}

TEST(IcmpPacket, ReadsRepliesRequestsAndErrorReports) {
    struct Case {
        std::string name;
        Bytes bytes;
        bool with_ip;
        Kind kind;
        std::uint8_t type;
        std::uint32_t source, quoted_dest;
        bool has_stamp;
        bool ends_request;
    };
    const std::vector<Case> cases{
        {"reply, datagram socket", reply(), false, Kind::reply, 0, 0, 0, true, false},
        {"reply, raw socket", cat(ip_header(kServer, kClient), reply()), true, Kind::reply, 0, kServer, 0,
         true, false},
        {"own request from the error queue", request(), false, Kind::request, 8, 0, 0, true, false},
        {"reply without payload", first(reply(), 8), false, Kind::reply, 0, 0, 0, false, false},
        {"unreachable", error_report(3), true, Kind::error, 3, kRouter, kServer, true, true},
        {"time exceeded", error_report(11), true, Kind::error, 11, kRouter, kServer, true, true},
        {"parameter problem", error_report(12), true, Kind::error, 12, kRouter, kServer, true, true},
        {"redirect", error_report(5), true, Kind::error, 5, kRouter, kServer, true, false},
        {"source quench", error_report(4), true, Kind::error, 4, kRouter, kServer, true, false},
        {"quote of 8 bytes has no nonce", error_report(11, 8), true, Kind::error, 11, kRouter, kServer, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = parse(c.bytes, c.with_ip);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->id, 0x1234);
        EXPECT_EQ(e->seq, 0x0102);
        EXPECT_EQ(e->source, c.source);
        EXPECT_EQ(e->quoted_dest, c.quoted_dest);
        EXPECT_EQ(e->nonce, c.has_stamp ? std::optional<std::uint64_t>(0x0123456789abcdefULL) : std::nullopt);
        EXPECT_EQ(e->sent_ns, c.has_stamp ? std::optional<std::uint64_t>(42'000'000'000ULL) : std::nullopt);
        EXPECT_EQ(icmp_error_ends_request(e->type), c.ends_request);
    }
    EXPECT_EQ(parse(error_report(3), true)->code, 1);
}

TEST(IcmpPacket, IgnoresWhatIsNotAboutAnEcho) {
    Bytes timestamp = reply();
    timestamp[0] = 13;
    Bytes quotes_reply = error_report(3);
    quotes_reply[20 + 8 + 20] = 0;
    Bytes bad_version = cat(ip_header(kServer, kClient), reply());
    bad_version[0] = 0x65;
    Bytes long_ihl = cat(ip_header(kServer, kClient), reply());
    long_ihl[0] = 0x4f; // 60 bytes of header in a 20-byte header and a short reply
    long_ihl.resize(50);
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"empty", {}},
        {"short ICMP header", cat(ip_header(kServer, kClient), Bytes{0, 0, 0, 0, 0})},
        {"not IPv4", bad_version},
        {"not ICMP", cat(ip_header(kServer, kClient, 17), reply())},
        {"header longer than the packet", long_ihl},
        {"other ICMP type", cat(ip_header(kServer, kClient), timestamp)},
        {"error quoting UDP", error_report(3, 64, 17)},
        {"error quoting an echo reply", quotes_reply},
        {"error with a quote cut short", error_report(3, 7)},
        {"error without a quote", first(error_report(3), 28)},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(parse(bytes, true).has_value()) << name;
    EXPECT_FALSE(parse_icmp_packet(nullptr, 0, false).has_value());
}

// ICMPv6: what sockets hand over starts with the ICMPv6 header; an error report quotes the
// request's 40-byte IPv6 header (2001:db8:1::2 to 2001:db8:4::2) and as much of it as fits.
Bytes request6() {
    const auto p = icmp6_echo_request(0x1234, 0x0102, 0x0123456789abcdefULL, 42'000'000'000ULL);
    return Bytes(p.begin(), p.end());
}

Bytes ip6_header(std::uint8_t next = 58) {
    Bytes h(40);
    h[0] = 0x60;
    h[6] = next;
    h[7] = 64;
    const Bytes src{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const Bytes dst{0x20, 0x01, 0x0d, 0xb8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::copy(src.begin(), src.end(), h.begin() + 8);
    std::copy(dst.begin(), dst.end(), h.begin() + 24);
    return h;
}

Bytes error_report6(std::uint8_t type, std::size_t quoted = 64, std::uint8_t next = 58) {
    Bytes req = request6();
    req.resize(quoted);
    return cat(Bytes{type, 0, 0, 0, 0, 0, 0, 0}, cat(ip6_header(next), req));
}

TEST(Icmp6Packet, RequestCarriesItsFieldsAndLeavesTheChecksumToTheKernel) {
    const Bytes r = request6();
    ASSERT_EQ(r.size(), 8 + ICMP_ECHO_PAYLOAD);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{128, 0, 0, 0, 0x12, 0x34, 0x01, 0x02}));
    // The same payload as the IPv4 request.
    const Bytes v4 = request();
    EXPECT_EQ(Bytes(r.begin() + 8, r.end()), Bytes(v4.begin() + 8, v4.end()));
}

TEST(Icmp6Packet, ReadsRepliesRequestsAndErrorReports) {
    Bytes reply6 = request6();
    reply6[0] = 129;
    struct Case {
        std::string name;
        Bytes bytes;
        Kind kind;
        std::uint8_t type;
        bool quotes, has_stamp, ends_request;
    };
    const std::vector<Case> cases{
        {"reply", reply6, Kind::reply, 129, false, true, false},
        {"own request from the error queue", request6(), Kind::request, 128, false, true, false},
        {"reply without payload", first(reply6, 8), Kind::reply, 129, false, false, false},
        {"unreachable", error_report6(1), Kind::error, 1, true, true, true},
        {"packet too big", error_report6(2), Kind::error, 2, true, true, false},
        {"time exceeded", error_report6(3), Kind::error, 3, true, true, true},
        {"parameter problem", error_report6(4), Kind::error, 4, true, true, true},
        {"quote of 8 bytes has no nonce", error_report6(3, 8), Kind::error, 3, true, false, true},
    };
    const Bytes server{0x20, 0x01, 0x0d, 0xb8, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = parse_icmp6_packet(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(p.has_value());
        const IcmpEvent& e = p->event;
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.id, 0x1234);
        EXPECT_EQ(e.seq, 0x0102);
        EXPECT_EQ(e.source, 0u);
        EXPECT_EQ(e.quoted_dest, 0u);
        EXPECT_EQ(Bytes(p->quoted_dest.begin(), p->quoted_dest.end()), c.quotes ? server : Bytes(16));
        EXPECT_EQ(e.nonce, c.has_stamp ? std::optional<std::uint64_t>(0x0123456789abcdefULL) : std::nullopt);
        EXPECT_EQ(icmp6_error_ends_request(e.type), c.ends_request);
    }
}

TEST(Icmp6Packet, IgnoresWhatIsNotAboutAnEcho) {
    Bytes quotes_reply = error_report6(1);
    quotes_reply[8 + 40] = 129;
    Bytes quotes_v4 = error_report6(1);
    quotes_v4[8] = 0x45;
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"empty", {}},
        {"short header", Bytes{129, 0, 0, 0, 0}},
        {"neighbour solicitation", cat(Bytes{135, 0, 0, 0, 0, 0, 0, 0}, Bytes(16))},
        {"redirect", cat(Bytes{137, 0, 0, 0, 0, 0, 0, 0}, Bytes(32))},
        {"IPv4 echo request", request()},
        {"error quoting UDP", error_report6(1, 64, 17)},
        {"error quoting behind an extension header", error_report6(1, 64, 0)},
        {"error quoting an echo reply", quotes_reply},
        {"error quoting no IPv6 header", quotes_v4},
        {"error with a quote cut short", error_report6(3, 7)},
        {"error without a quote", first(error_report6(3), 8 + 40)},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(parse_icmp6_packet(bytes.data(), bytes.size()).has_value()) << name;
    EXPECT_FALSE(parse_icmp6_packet(nullptr, 0).has_value());
}

} // namespace
} // namespace corvane
