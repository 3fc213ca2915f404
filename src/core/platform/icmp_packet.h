// ICMP echo packets as bytes: the echo request the native engine sends, and what it makes of a
// packet it receives. Pure functions, no sockets, the same on every platform.
//
// A request's payload begins with a per-request nonce and the send time, so that a reply is
// matched to the one request it answers and nothing else (another program's echo with our
// identifier, a late reply to a sequence number used before, a reply from another address).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane {

inline constexpr std::uint8_t ICMP_TYPE_ECHO_REPLY = 0;
inline constexpr std::uint8_t ICMP_TYPE_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP_TYPE_SOURCE_QUENCH = 4;
inline constexpr std::uint8_t ICMP_TYPE_REDIRECT = 5;
inline constexpr std::uint8_t ICMP_TYPE_ECHO = 8;
inline constexpr std::uint8_t ICMP_TYPE_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMP_TYPE_PARAMETER_PROBLEM = 12;

// Bytes of an echo request's payload (as iputils ping sends); the nonce and the send time take
// the first 16.
inline constexpr std::size_t ICMP_ECHO_PAYLOAD = 56;
// The whole request: the ICMP header and the payload.
inline constexpr std::size_t ICMP_ECHO_BYTES = 8 + ICMP_ECHO_PAYLOAD;

// The request: type 8, `id`, `seq`, then the nonce and `sent_ns` (big-endian), then a fill
// pattern; the checksum is filled in.
std::array<std::uint8_t, ICMP_ECHO_BYTES> icmp_echo_request(std::uint16_t id, std::uint16_t seq,
                                                            std::uint64_t nonce, std::uint64_t sent_ns);

struct IcmpEvent {
    enum class Kind {
        reply,   // an echo reply
        request, // an echo request (what an error queue hands back: our own request)
        error,   // an error report that quotes an echo request
    };
    Kind kind = Kind::reply;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint16_t id = 0;                 // of the echo, or of the quoted request
    std::uint16_t seq = 0;                // likewise
    std::uint32_t source = 0;             // the sender, from the IP header (host order); 0 without one
    std::uint32_t quoted_dest = 0;        // error: the destination of the quoted request (host order)
    std::optional<std::uint64_t> nonce;   // when the payload (or the quote) holds it
    std::optional<std::uint64_t> sent_ns; // likewise
};

// One received packet: `with_ip_header` when it starts with the IPv4 header (a raw socket), else
// with the ICMP header (a datagram socket, an error queue). None for anything that is not an
// echo reply, an echo request or an error report quoting an ICMP echo request, and for anything
// cut short or malformed. Checksums are not checked: the kernel has done so.
std::optional<IcmpEvent> parse_icmp_packet(const std::uint8_t* data, std::size_t size, bool with_ip_header);

// Whether an error report means the request will never be answered (destination unreachable,
// time exceeded, parameter problem); redirects and source quench do not.
bool icmp_error_ends_request(std::uint8_t type);

// ICMPv6 (RFC 4443): the same echo, types of its own, and no IP header in front of what a socket
// hands over (raw or datagram).
inline constexpr std::uint8_t ICMP6_TYPE_UNREACHABLE = 1;
inline constexpr std::uint8_t ICMP6_TYPE_PACKET_TOO_BIG = 2;
inline constexpr std::uint8_t ICMP6_TYPE_TIME_EXCEEDED = 3;
inline constexpr std::uint8_t ICMP6_TYPE_PARAMETER_PROBLEM = 4;
inline constexpr std::uint8_t ICMP6_TYPE_ECHO = 128;
inline constexpr std::uint8_t ICMP6_TYPE_ECHO_REPLY = 129;

// An ICMPv6 echo request laid out as icmp_echo_request, type 128. Its checksum stays 0: it covers
// the addresses of the IPv6 header, so the kernel fills it in on every socket.
std::array<std::uint8_t, ICMP_ECHO_BYTES> icmp6_echo_request(std::uint16_t id, std::uint16_t seq,
                                                             std::uint64_t nonce, std::uint64_t sent_ns);

// An ICMPv6 message as received: IcmpEvent's fields but `source` and `quoted_dest` (0), and for an
// error report the destination of the quoted request (its IPv6 header's, 16 bytes in network
// order). None for anything else (neighbour discovery, echo quoted behind extension headers) and
// for anything cut short.
struct Icmp6Event {
    IcmpEvent event;
    std::array<std::uint8_t, 16> quoted_dest{};
};
std::optional<Icmp6Event> parse_icmp6_packet(const std::uint8_t* data, std::size_t size);

// As icmp_error_ends_request, for ICMPv6: unreachable, time exceeded, parameter problem; not
// "packet too big", after which the kernel sends smaller.
bool icmp6_error_ends_request(std::uint8_t type);

} // namespace corvane
