#include "core/platform/icmp_packet.h"

namespace corvane {
namespace {

constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kStamp = 16; // nonce and send time
constexpr std::uint8_t kProtocolIcmp = 1;

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Each high byte is widened before its shift: a byte of 0x80 promoted to plain int and shifted by
// 24 would not fit in a signed 32-bit int.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::uint64_t get64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(get32(p)) << 32 | get32(p + 4);
}

void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<std::uint8_t>(v);
}

// The length of a well-formed IPv4 header at the front of `data`, or 0.
std::size_t ip_header_length(const std::uint8_t* data, std::size_t size) {
    // Also guarantees callers that a non-zero result leaves the fixed 20 bytes readable, so they
    // can index protocol and addresses without another check.
    if (size < 20 || (data[0] >> 4) != 4)
        return 0;
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives
    // 24 with options.
    const std::size_t ihl = (data[0] & 0x0fu) * 4u;
    return ihl >= 20 && ihl <= size ? ihl : 0;
}

// The echo fields of an ICMP echo message of `size` bytes (header and payload).
void read_echo(const std::uint8_t* icmp, std::size_t size, IcmpEvent& e) {
    e.id = get16(icmp + 4);
    e.seq = get16(icmp + 6);
    // Needs 24 bytes; a quote cut to 8 still yields id and seq but leaves both optionals empty.
    if (size >= kIcmpHeader + kStamp) {
        e.nonce = get64(icmp + kIcmpHeader);
        e.sent_ns = get64(icmp + kIcmpHeader + 8);
    }
}

bool is_error_type(std::uint8_t type) {
    return type == ICMP_TYPE_UNREACHABLE || type == ICMP_TYPE_SOURCE_QUENCH || type == ICMP_TYPE_REDIRECT ||
           type == ICMP_TYPE_TIME_EXCEEDED || type == ICMP_TYPE_PARAMETER_PROBLEM;
}

} // namespace

namespace {

void fill_request(std::uint8_t* p, std::size_t size, std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                  std::uint64_t nonce, std::uint64_t sent_ns) {
    p[0] = type;
    p[4] = static_cast<std::uint8_t>(id >> 8);
    p[5] = static_cast<std::uint8_t>(id);
    p[6] = static_cast<std::uint8_t>(seq >> 8);
    p[7] = static_cast<std::uint8_t>(seq);
    put64(p + kIcmpHeader, nonce);
    put64(p + kIcmpHeader + 8, sent_ns);
    for (std::size_t i = kIcmpHeader + kStamp; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(i - kIcmpHeader);
}

} // namespace

std::array<std::uint8_t, ICMP_ECHO_BYTES> icmp6_echo_request(std::uint16_t id, std::uint16_t seq,
                                                             std::uint64_t nonce, std::uint64_t sent_ns) {
    std::array<std::uint8_t, ICMP_ECHO_BYTES> p{};
    fill_request(p.data(), p.size(), ICMP6_TYPE_ECHO, id, seq, nonce, sent_ns);
    return p;
}

std::optional<Icmp6Event> parse_icmp6_packet(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kIp6Header = 40;
    constexpr std::uint8_t kNextIcmp6 = 58;
    if (!data || size < kIcmpHeader)
        return std::nullopt;
    Icmp6Event out;
    IcmpEvent& e = out.event;
    e.type = data[0];
    e.code = data[1];
    if (e.type == ICMP6_TYPE_ECHO_REPLY || e.type == ICMP6_TYPE_ECHO) {
        e.kind = e.type == ICMP6_TYPE_ECHO ? IcmpEvent::Kind::request : IcmpEvent::Kind::reply;
        read_echo(data, size, e);
        return out;
    }
    if (e.type < ICMP6_TYPE_UNREACHABLE || e.type > ICMP6_TYPE_PARAMETER_PROBLEM)
        return std::nullopt;
    // The quote: the request's IPv6 header and as much of the rest as fits in 1280 bytes.
    const std::uint8_t* inner = data + kIcmpHeader;
    const std::size_t inner_size = size - kIcmpHeader;
    if (inner_size < kIp6Header + kIcmpHeader || (inner[0] >> 4) != 6 || inner[6] != kNextIcmp6)
        return std::nullopt;
    const std::uint8_t* quoted = inner + kIp6Header;
    if (quoted[0] != ICMP6_TYPE_ECHO)
        return std::nullopt;
    e.kind = IcmpEvent::Kind::error;
    for (std::size_t i = 0; i < 16; ++i)
        out.quoted_dest[i] = inner[24 + i];
    read_echo(quoted, inner_size - kIp6Header, e);
    return out;
}

bool icmp6_error_ends_request(std::uint8_t type) {
    return type == ICMP6_TYPE_UNREACHABLE || type == ICMP6_TYPE_TIME_EXCEEDED ||
           type == ICMP6_TYPE_PARAMETER_PROBLEM;
}

std::array<std::uint8_t, ICMP_ECHO_BYTES> icmp_echo_request(std::uint16_t id, std::uint16_t seq,
                                                            std::uint64_t nonce, std::uint64_t sent_ns) {
    std::array<std::uint8_t, ICMP_ECHO_BYTES> p{};
    fill_request(p.data(), p.size(), ICMP_TYPE_ECHO, id, seq, nonce, sent_ns);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < p.size(); i += 2)
        sum += get16(p.data() + i);
    while (sum >> 16)
        sum = (sum & 0xffffu) + (sum >> 16);
    const auto check = static_cast<std::uint16_t>(~sum);
    p[2] = static_cast<std::uint8_t>(check >> 8);
    p[3] = static_cast<std::uint8_t>(check);
    return p;
}

std::optional<IcmpEvent> parse_icmp_packet(const std::uint8_t* data, std::size_t size, bool with_ip_header) {
    if (!data)
        return std::nullopt;
    IcmpEvent e;
    if (with_ip_header) {
        const std::size_t ihl = ip_header_length(data, size);
        if (!ihl || data[9] != kProtocolIcmp)
            return std::nullopt;
        e.source = get32(data + 12);
        data += ihl;
        // Cannot wrap, since the header length never exceeds the size.
        size -= ihl;
    }
    if (size < kIcmpHeader)
        return std::nullopt;
    e.type = data[0];
    e.code = data[1];
    if (e.type == ICMP_TYPE_ECHO_REPLY || e.type == ICMP_TYPE_ECHO) {
        e.kind = e.type == ICMP_TYPE_ECHO ? IcmpEvent::Kind::request : IcmpEvent::Kind::reply;
        read_echo(data, size, e);
        return e;
    }
    // Redirects and source quench pass here too; icmp_error_ends_request lets the caller tell them
    // apart.
    if (!is_error_type(e.type))
        return std::nullopt;
    // The quote: the request's IP header and at least the first 8 bytes of its ICMP message.
    const std::uint8_t* inner = data + kIcmpHeader;
    const std::size_t inner_size = size - kIcmpHeader;
    const std::size_t ihl = ip_header_length(inner, inner_size);
    if (!ihl || inner[9] != kProtocolIcmp || inner_size - ihl < kIcmpHeader)
        return std::nullopt;
    const std::uint8_t* quoted = inner + ihl;
    if (quoted[0] != ICMP_TYPE_ECHO)
        return std::nullopt;
    e.kind = IcmpEvent::Kind::error;
    e.quoted_dest = get32(inner + 16);
    read_echo(quoted, inner_size - ihl, e);
    return e;
}

bool icmp_error_ends_request(std::uint8_t type) {
    return type == ICMP_TYPE_UNREACHABLE || type == ICMP_TYPE_TIME_EXCEEDED ||
           type == ICMP_TYPE_PARAMETER_PROBLEM;
}

} // namespace corvane
