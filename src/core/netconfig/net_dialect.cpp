#include "core/netconfig/net_dialect.h"

#include "core/platform/ip_address.h"

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool contains_whole_address(std::string_view text, std::string_view ip) {
    if (ip.empty())
        return false;
    for (std::size_t at = text.find(ip); at != std::string_view::npos; at = text.find(ip, at + 1)) {
        const std::size_t end = at + ip.size();
        const bool joined_before =
            at > 0 && (is_digit(text[at - 1]) || (text[at - 1] == '.' && at > 1 && is_digit(text[at - 2])));
        const bool joined_after =
            end < text.size() &&
            (is_digit(text[end]) || (text[end] == '.' && end + 1 < text.size() && is_digit(text[end + 1])));
        if (!joined_before && !joined_after)
            return true;
    }
    return false;
}

bool contains_ipv6_word(std::string_view text, std::string_view ip) {
    const auto wanted = IpAddress::parse(ip);
    if (!wanted || !wanted->is_v6())
        return false;
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::size_t i = text.find_first_not_of(blanks);
    while (i != std::string_view::npos) {
        std::size_t end = text.find_first_of(blanks, i);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view word = text.substr(i, end - i);
        word = word.substr(0, word.find_first_of("/%"));
        if (const auto a = IpAddress::parse(word); a && *a == *wanted)
            return true;
        i = text.find_first_not_of(blanks, end);
    }
    return false;
}

std::optional<int> netmask_prefix_length(std::string_view mask) {
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= mask.size() || mask[i] != '.')
                return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned octet = 0;
        while (i < mask.size() && is_digit(mask[i]) && i - start < 3)
            octet = octet * 10 + static_cast<unsigned>(mask[i++] - '0');
        if (i == start || octet > 255 || (i < mask.size() && is_digit(mask[i])))
            return std::nullopt;
        value = (value << 8) | octet;
    }
    if (i != mask.size())
        return std::nullopt;
    // The ones must run unbroken from the top bit.
    const std::uint32_t inverted = ~value;
    if ((inverted & (inverted + 1)) != 0)
        return std::nullopt;
    int ones = 0;
    for (std::uint32_t v = value; v & 0x80000000u; v <<= 1)
        ++ones;
    return ones;
}

} // namespace corvane
