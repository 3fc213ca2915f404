#include "core/probing/quoted_header.h"

#include <cctype>

namespace corvane {
namespace {

constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kIpv6Header = 40;
constexpr std::uint8_t kUdp = 17;
// Where routers built before RFC 4884 put the extension structure, and the least quote a compliant
// one pads to.
constexpr std::size_t kLegacyQuote = 128;
constexpr std::uint8_t kExtensionVersion = 2;
constexpr std::uint8_t kMplsClass = 1;
constexpr std::uint8_t kMplsIncomingStack = 1;

std::uint16_t get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The Internet checksum of `size` bytes holds (sums to all ones).
bool checksum_holds(const std::uint8_t* p, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < size ? p[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

bool quotes_datagram(IpFamily family, std::uint8_t type) {
    if (family == IpFamily::v4)
        return type == ICMP4_UNREACHABLE || type == 4 /* source quench */ || type == 5 /* redirect */ ||
               type == ICMP4_TIME_EXCEEDED || type == ICMP4_PARAMETER_PROBLEM;
    return type == ICMP6_UNREACHABLE || type == ICMP6_PACKET_TOO_BIG || type == ICMP6_TIME_EXCEEDED ||
           type == ICMP6_PARAMETER_PROBLEM;
}

bool has_length_field(IpFamily family, std::uint8_t type) {
    if (family == IpFamily::v4)
        return type == ICMP4_UNREACHABLE || type == ICMP4_TIME_EXCEEDED || type == ICMP4_PARAMETER_PROBLEM;
    return type == ICMP6_UNREACHABLE || type == ICMP6_TIME_EXCEEDED;
}

// The length of the original datagram that the RFC 4884 field gives, in bytes; 0 when the type
// has no such field or it is not set.
std::size_t rfc4884_length(IpFamily family, const std::uint8_t* icmp) {
    if (!has_length_field(family, icmp[0]))
        return 0;
    return family == IpFamily::v4 ? std::size_t{icmp[5]} * 4 : std::size_t{icmp[4]} * 8;
}

// Reads the extension structure at `p` (`size` bytes up to the end of the report) into `q`;
// false when its header is not one, or its checksum does not hold (`need_checksum`: a zero
// checksum does not count as one either).
bool read_extensions(const std::uint8_t* p, std::size_t size, bool need_checksum, IcmpQuote& q) {
    if (size < 4 || p[0] >> 4 != kExtensionVersion)
        return false;
    const std::uint16_t sum = get16(p + 2);
    if ((sum != 0 || need_checksum) && !checksum_holds(p, size))
        return false;
    q.extensions = true;
    std::size_t at = 4;
    while (at + 4 <= size) {
        const std::size_t length = get16(p + at);
        if (length < 4 || at + length > size)
            break;
        if (p[at + 2] == kMplsClass && p[at + 3] == kMplsIncomingStack)
            for (std::size_t e = at + 4; e + 4 <= at + length; e += 4) {
                const std::uint32_t v = static_cast<std::uint32_t>(p[e]) << 24 |
                                        static_cast<std::uint32_t>(p[e + 1]) << 16 |
                                        static_cast<std::uint32_t>(p[e + 2]) << 8 | p[e + 3];
                q.mpls.push_back(MplsLabel{v >> 12, static_cast<std::uint8_t>(v >> 9 & 7), (v >> 8 & 1) != 0,
                                           static_cast<std::uint8_t>(v & 0xff)});
            }
        at += length;
    }
    return true;
}

} // namespace

std::optional<IcmpQuote> parse_icmp_quote(const std::uint8_t* data, std::size_t size, IpFamily family,
                                          bool with_ip_header) {
    if (data == nullptr)
        return std::nullopt;
    IcmpQuote q;
    q.family = family;
    std::size_t at = 0;
    if (family == IpFamily::v4 && with_ip_header) {
        if (size < 20 || data[0] >> 4 != 4)
            return std::nullopt;
        const std::size_t ihl = std::size_t{data[0] & 0x0fu} * 4;
        if (ihl < 20 || size < ihl || data[9] != 1 /* ICMP */)
            return std::nullopt;
        std::array<std::uint8_t, 16> reporter{};
        for (int i = 0; i < 4; ++i)
            reporter[i] = data[12 + i];
        q.reporter = reporter;
        at = ihl;
    }
    if (size - at < kIcmpHeader)
        return std::nullopt;
    const std::uint8_t* icmp = data + at;
    const std::size_t icmp_size = size - at;
    q.type = icmp[0];
    q.code = icmp[1];
    if (!quotes_datagram(family, q.type))
        return std::nullopt;

    const std::uint8_t* ip = icmp + kIcmpHeader;
    const std::size_t body = icmp_size - kIcmpHeader;
    std::size_t header = 0;
    if (family == IpFamily::v4) {
        if (body < 20 || ip[0] >> 4 != 4)
            return std::nullopt;
        header = std::size_t{ip[0] & 0x0fu} * 4;
        if (header < 20 || body < header)
            return std::nullopt;
        q.traffic_class = ip[1];
        q.ip_length = get16(ip + 2);
        q.ip_id = get16(ip + 4);
        q.ttl = ip[8];
        q.protocol = ip[9];
        q.ip_checksum = get16(ip + 10);
        for (int i = 0; i < 4; ++i) {
            q.source[i] = ip[12 + i];
            q.dest[i] = ip[16 + i];
        }
    } else {
        if (body < kIpv6Header || ip[0] >> 4 != 6)
            return std::nullopt;
        header = kIpv6Header;
        q.traffic_class = static_cast<std::uint8_t>((ip[0] & 0x0f) << 4 | ip[1] >> 4);
        q.ip_length = get16(ip + 4);
        q.protocol = ip[6];
        q.ttl = ip[7];
        for (int i = 0; i < 16; ++i) {
            q.source[i] = ip[8 + i];
            q.dest[i] = ip[24 + i];
        }
    }

    // How much of the body is the original datagram, and where extensions begin.
    const std::size_t declared = rfc4884_length(family, icmp);
    std::size_t original = body;
    if (declared != 0) {
        // A length that runs past the report or leaves out the quoted header is not believed.
        if (declared >= header && declared <= body) {
            original = declared;
            if (declared < body)
                read_extensions(ip + declared, body - declared, false, q);
        }
    } else if (body > kLegacyQuote && has_length_field(family, q.type)) {
        IcmpQuote with = q;
        if (read_extensions(ip + kLegacyQuote, body - kLegacyQuote, true, with)) {
            q = std::move(with);
            original = kLegacyQuote;
        }
    }
    // The original datagram ends where its own header says, when the quote holds all of it (the
    // rest is the zero padding up to 128 bytes).
    const std::size_t datagram = family == IpFamily::v4 ? q.ip_length : kIpv6Header + q.ip_length;
    if (datagram >= header && datagram < original)
        original = datagram;
    q.quoted_bytes = original;

    if (q.protocol == kUdp && original >= header + 8) {
        const std::uint8_t* udp = ip + header;
        q.src_port = get16(udp);
        q.dst_port = get16(udp + 2);
        q.udp_length = get16(udp + 4);
        q.udp_checksum = get16(udp + 6);
    }
    return q;
}

MarkingSeen compare_marking(const IcmpQuote& quote, std::uint8_t sent_tc, std::uint8_t sent_ttl,
                            std::optional<std::uint16_t> sent_checksum) {
    MarkingSeen seen;
    seen.dscp_changed = quote.dscp() != (sent_tc >> 2);
    seen.ecn_changed = quote.ecn() != (sent_tc & 3);
    const bool checksum_differs =
        quote.family == IpFamily::v4 && sent_checksum && quote.ip_checksum != *sent_checksum;
    seen.ttl_or_checksum_only =
        !seen.dscp_changed && !seen.ecn_changed && (quote.ttl != sent_ttl || checksum_differs);
    return seen;
}

namespace {

struct DscpName {
    const char* name;
    int value;
};
constexpr DscpName kDscpNames[] = {
    {"DF", 0},    {"CS1", 8},   {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"CS2", 16},  {"AF21", 18},
    {"AF22", 20}, {"AF23", 22}, {"CS3", 24},  {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"CS4", 32},
    {"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"CS5", 40},  {"VA", 44},   {"EF", 46},   {"CS6", 48},
    {"CS7", 56},  {"BE", 0},    {"CS0", 0},   {"LE", 1},
};

} // namespace

std::optional<int> parse_dscp(std::string_view text) {
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        int v = 0;
        for (char c : text) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return std::nullopt;
            v = v * 10 + (c - '0');
        }
        if (v > 63 || (text.size() > 1 && text[0] == '0'))
            return std::nullopt;
        return v;
    }
    for (const auto& n : kDscpNames) {
        const std::string_view name = n.name;
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::toupper(static_cast<unsigned char>(text[i])) == name[i];
        if (same)
            return n.value;
    }
    return std::nullopt;
}

std::string dscp_name(int dscp) {
    for (const auto& n : kDscpNames)
        if (n.value == dscp)
            return n.name;
    return std::to_string(dscp);
}

} // namespace corvane
