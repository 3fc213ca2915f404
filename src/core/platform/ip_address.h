// Internet addresses of both families as one value: parsed from text, printed in the one canonical
// form (dotted for IPv4, RFC 5952 for IPv6), ordered, and classified. Pure values, thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

enum class IpFamily : std::uint8_t { v4 = 4, v6 = 6 };

class IpAddress {
public:
    // The unspecified IPv4 address 0.0.0.0.
    IpAddress() = default;

    // A literal of either family, exactly, with no blanks, brackets, prefix length or zone:
    // IPv4 as four decimal numbers 0-255 without leading zeros ("192.0.2.1"); IPv6 in any of the
    // text forms of RFC 4291 2.2 ("2001:DB8:0:0::1", "::ffff:192.0.2.1"). None for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    // "[2001:db8::1]" as well as the bare forms: the host part of a URL or of host:port.
    static std::optional<IpAddress> parse_bracketed(std::string_view text);

    // An IPv4 address from its value in host byte order (192.0.2.1 is 0xC0000201).
    static IpAddress v4(std::uint32_t value);
    // Addresses from their bytes in network order.
    static IpAddress v4(const std::array<std::uint8_t, 4>& bytes);
    static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

    IpFamily family() const { return family_; }
    bool is_v4() const { return family_ == IpFamily::v4; }
    bool is_v6() const { return family_ == IpFamily::v6; }

    // The address's bytes in network order: 4 for IPv4, 16 for IPv6.
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), is_v4() ? 4u : 16u}; }
    // An IPv4 address's value in host byte order; 0 for IPv6.
    std::uint32_t v4_value() const;

    // The canonical text: "192.0.2.1"; IPv6 in RFC 5952 form: lower case, no leading zeros, the
    // longest run of two or more zero groups (the first of equals) as "::", and IPv4-mapped
    // addresses with their IPv4 part dotted ("::ffff:192.0.2.1").
    std::string text() const;
    // The text as the host of a URL or host:port: IPv6 in square brackets, IPv4 as is.
    std::string host_text() const;

    // Classes. Each holds for the ranges named, in either family.
    bool is_unspecified() const;   // 0.0.0.0, ::
    bool is_loopback() const;      // 127.0.0.0/8, ::1
    bool is_private() const;       // 10/8, 172.16/12, 192.168/16; unique-local fc00::/7
    bool is_link_local() const;    // 169.254/16; fe80::/10
    bool is_multicast() const;     // 224/4; ff00::/8
    bool is_documentation() const; // 192.0.2/24, 198.51.100/24, 203.0.113/24; 2001:db8::/32, 3fff::/20
    bool is_v4_mapped() const;     // ::ffff:0:0/96 (IPv6 only)
    // The IPv4 address inside an IPv4-mapped one; none for any other address.
    std::optional<IpAddress> mapped_v4() const;

    // An address that no public registry knows, so it is never looked up outside: for IPv4 this
    // network (0/8), private, shared (100.64/10), loopback, link-local, multicast and reserved
    // (240/4); for IPv6 the unspecified and loopback addresses, unique-local, link-local,
    // site-local (fec0::/10), multicast, and an IPv4-mapped address by its IPv4 part. The
    // documentation ranges are not among them.
    bool is_local_use() const;

    // IPv4 before IPv6, then by the bytes in network order (numeric order within a family).
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    IpFamily family_ = IpFamily::v4;
    std::array<std::uint8_t, 16> bytes_{}; // IPv4 in the first four, the rest zero
};

// Which family a target given by name is probed over: "Auto" leaves it to the system's order
// (and to each tool's own), "IPv4" and "IPv6" fix it. An address literal has its own family.
enum class FamilyChoice : std::uint8_t { automatic, v4, v6 };

// "Auto", "IPv4", "IPv6".
const char* family_choice_text(FamilyChoice choice);
// Those texts, and "auto", "4", "6" as a command line spells them; none for anything else.
std::optional<FamilyChoice> parse_family_choice(std::string_view text);

// The family a tool must be told to use for `target`: an IPv6 literal's; for a name the one chosen;
// none for an IPv4 literal and for a name left to "Auto", whose commands stay as they always were.
std::optional<IpFamily> forced_family(std::string_view target, FamilyChoice choice);

// The canonical text of a literal of either family ("2001:DB8::0:1" -> "2001:db8::1"); none when
// `text` is not one.
std::optional<std::string> canonical_ip_text(std::string_view text);

} // namespace corvane
