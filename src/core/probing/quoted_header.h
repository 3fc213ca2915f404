// What an ICMP error report says about the packet it answers: the IP header it quotes (whose DSCP
// and ECN are the marking that packet carried when it reached the reporting router), the quoted
// UDP ports, and the RFC 4884 extension structure with its RFC 4950 MPLS label stack. ICMPv4 and
// ICMPv6. Pure functions of bytes, the same on every platform; thread-safe.
//
// A router quotes what it received: the TTL (hop limit) it decremented to zero or one and, for
// IPv4, the header checksum that goes with that TTL. Those two differ from what was sent at every
// hop and say nothing about the marking; only the traffic-class byte does, and its two halves
// apart: DSCP (the six high bits) is the class, ECN (the two low bits) is congestion signalling
// that routers may set on the way.
#pragma once

#include "core/platform/ip_address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One entry of an MPLS label stack (RFC 4950, RFC 3032).
struct MplsLabel {
    std::uint32_t label = 0; // 20 bits
    std::uint8_t tc = 0;     // traffic class (once EXP), 3 bits
    bool bottom = false;     // the bottom-of-stack bit
    std::uint8_t ttl = 0;
    bool operator==(const MplsLabel&) const = default;
};

struct IcmpQuote {
    IpFamily family = IpFamily::v4;
    std::uint8_t type = 0; // of the error report
    std::uint8_t code = 0;
    // The reporter, from the report's own IPv4 header; none when the bytes start at the ICMP header
    // (a datagram socket, an IPv6 raw socket: take it from the socket's address).
    std::optional<std::array<std::uint8_t, 16>> reporter;
    // The quoted IP header.
    std::uint8_t traffic_class = 0;        // IPv4 TOS or IPv6 traffic class, whole
    std::uint8_t ttl = 0;                  // TTL or hop limit, as the reporter saw it
    std::uint8_t protocol = 0;             // IPv4 protocol or IPv6 next header
    std::uint16_t ip_checksum = 0;         // IPv4 only
    std::uint16_t ip_length = 0;           // IPv4 total length or IPv6 payload length
    std::uint16_t ip_id = 0;               // IPv4 identification
    std::array<std::uint8_t, 16> source{}; // IPv4 in the first four bytes
    std::array<std::uint8_t, 16> dest{};
    // The quoted UDP header, when the quote holds one (protocol 17 right after the IP header).
    std::optional<std::uint16_t> src_port;
    std::optional<std::uint16_t> dst_port;
    std::optional<std::uint16_t> udp_length;
    std::optional<std::uint16_t> udp_checksum;
    // Bytes of the original datagram the report holds (without padding or extensions).
    std::size_t quoted_bytes = 0;
    // Whether an RFC 4884 extension structure with a valid header was found.
    bool extensions = false;
    std::vector<MplsLabel> mpls; // the labels of every MPLS stack object, outermost first

    std::uint8_t dscp() const { return traffic_class >> 2; }
    std::uint8_t ecn() const { return traffic_class & 3; }
};

// ICMPv4 types that quote the datagram they answer.
inline constexpr std::uint8_t ICMP4_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP4_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMP4_PARAMETER_PROBLEM = 12;
inline constexpr std::uint8_t ICMP4_PORT_UNREACHABLE_CODE = 3;
// ICMPv6 types that do.
inline constexpr std::uint8_t ICMP6_UNREACHABLE = 1;
inline constexpr std::uint8_t ICMP6_PACKET_TOO_BIG = 2;
inline constexpr std::uint8_t ICMP6_TIME_EXCEEDED = 3;
inline constexpr std::uint8_t ICMP6_PARAMETER_PROBLEM = 4;
inline constexpr std::uint8_t ICMP6_PORT_UNREACHABLE_CODE = 4;

// Reads one received ICMP error report of `family`. `with_ip_header`: the bytes start with the
// report's IPv4 header (an IPv4 raw socket); ignored for IPv6, whose sockets never hand it over.
// None for anything that is not an error report quoting an IP header of the same family (at
// least the fixed header: 20 bytes or IHL words for IPv4, 40 for IPv6), and for anything cut
// short. Checksums of the report are not checked (the kernel did); an extension structure whose
// checksum does not hold is not taken.
//
// Extensions: with the RFC 4884 length field set (IPv4 types 3, 11, 12: byte 5 in 32-bit words;
// IPv6 types 1 and 3: byte 4 in 64-bit words) the structure follows the original datagram. With it
// zero, a report longer than 128 bytes of quote is read the way routers built before RFC 4884 send
// MPLS labels: the structure at byte 128, taken only when its version is 2 and its checksum holds.
std::optional<IcmpQuote> parse_icmp_quote(const std::uint8_t* data, std::size_t size, IpFamily family,
                                          bool with_ip_header);

// How a quote compares with what was sent.
struct MarkingSeen {
    bool dscp_changed = false;         // the class was rewritten before this hop
    bool ecn_changed = false;          // only the congestion bits differ (not a remark)
    bool ttl_or_checksum_only = false; // TTL/checksum differ and the traffic class is intact
};
// `sent_tc`, `sent_ttl`: the traffic-class byte and TTL the probe left with; `sent_checksum` its
// IPv4 header checksum when known.
MarkingSeen compare_marking(const IcmpQuote& quote, std::uint8_t sent_tc, std::uint8_t sent_ttl,
                            std::optional<std::uint16_t> sent_checksum = {});

// The DSCP named by `text`: a number 0-63, or a name ("EF", "AF41", "CS5", "VA", "DF"/"BE",
// case-insensitive). None for anything else.
std::optional<int> parse_dscp(std::string_view text);
// The usual name of a DSCP ("EF", "AF41", "CS3", "DF"), else its number.
std::string dscp_name(int dscp);

} // namespace corvane
