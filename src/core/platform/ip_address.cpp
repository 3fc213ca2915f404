#include "core/platform/ip_address.h"

namespace corvane {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        out[static_cast<std::size_t>(groups++)] = static_cast<std::uint8_t>(value);
        if (i == text.size())
            return groups == 4 ? std::optional(out) : std::nullopt;
        if (text[i] != '.' || groups == 4)
            return std::nullopt;
        ++i;
    }
}

// RFC 4291 2.2: up to eight groups of one to four hex digits, at most one "::" standing for one or
// more zero groups, and optionally a dotted IPv4 address in place of the last two groups.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
    if (text.size() < 2 || text.size() > 45)
        return std::nullopt;
    std::array<std::uint16_t, 8> head{}, tail{};
    int n_head = 0, n_tail = 0;
    bool gap = false;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        gap = true;
        i = 2;
    } else if (text[0] == ':') {
        return std::nullopt;
    }
    auto total = [&] { return n_head + n_tail; };
    auto push = [&](std::uint16_t group) {
        (gap ? tail[static_cast<std::size_t>(n_tail++)] : head[static_cast<std::size_t>(n_head++)]) = group;
    };
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && hex_value(text[j]) >= 0)
            ++j;
        if (j < text.size() && text[j] == '.') {
            // The dotted tail: it ends the text and takes two groups.
            const auto v4 = parse_v4(text.substr(i));
            if (!v4 || total() > 6)
                return std::nullopt;
            push(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            push(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
            i = text.size();
            break;
        }
        const std::size_t digits = j - i;
        if (digits == 0 || digits > 4 || total() == 8)
            return std::nullopt;
        std::uint16_t group = 0;
        for (std::size_t k = i; k < j; ++k)
            group = static_cast<std::uint16_t>(group << 4 | hex_value(text[k]));
        push(group);
        if (j == text.size()) {
            i = j;
            break;
        }
        if (text[j] != ':')
            return std::nullopt;
        if (j + 1 < text.size() && text[j + 1] == ':') {
            if (gap)
                return std::nullopt;
            gap = true;
            i = j + 2;
        } else {
            if (j + 1 == text.size()) // a lone trailing colon
                return std::nullopt;
            i = j + 1;
        }
    }
    if (gap ? total() > 7 : total() != 8)
        return std::nullopt;
    std::array<std::uint16_t, 8> groups{};
    for (int k = 0; k < n_head; ++k)
        groups[static_cast<std::size_t>(k)] = head[static_cast<std::size_t>(k)];
    for (int k = 0; k < n_tail; ++k)
        groups[static_cast<std::size_t>(8 - n_tail + k)] = tail[static_cast<std::size_t>(k)];
    std::array<std::uint8_t, 16> out{};
    for (std::size_t k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
    }
    return out;
}

bool v4_local_use(const std::uint8_t* b) {
    const unsigned a = b[0], s = b[1];
    return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 172 && s >= 16 && s <= 31) ||
           (a == 192 && s == 168) || (a == 100 && s >= 64 && s <= 127) || (a == 169 && s == 254);
}

} // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (const auto b = parse_v4(text))
        return v4(*b);
    if (const auto b = parse_v6(text))
        return v6(*b);
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::parse_bracketed(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        const auto b = parse_v6(text.substr(1, text.size() - 2));
        return b ? std::optional(v6(*b)) : std::nullopt;
    }
    return parse(text);
}

IpAddress IpAddress::v4(std::uint32_t value) {
    return v4(std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
    IpAddress a;
    a.family_ = IpFamily::v4;
    for (std::size_t k = 0; k < 4; ++k)
        a.bytes_[k] = bytes[k];
    return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddress a;
    a.family_ = IpFamily::v6;
    a.bytes_ = bytes;
    return a;
}

std::uint32_t IpAddress::v4_value() const {
    if (!is_v4())
        return 0;
    return std::uint32_t{bytes_[0]} << 24 | std::uint32_t{bytes_[1]} << 16 | std::uint32_t{bytes_[2]} << 8 |
           bytes_[3];
}

std::string IpAddress::text() const {
    auto dotted = [](const std::uint8_t* b) {
        std::string s;
        for (int k = 0; k < 4; ++k) {
            if (k)
                s += '.';
            s += std::to_string(b[k]);
        }
        return s;
    };
    if (is_v4())
        return dotted(bytes_.data());
    std::array<unsigned, 8> g{};
    for (std::size_t k = 0; k < 8; ++k)
        g[k] = unsigned{bytes_[2 * k]} << 8 | bytes_[2 * k + 1];
    const bool mapped = is_v4_mapped();
    const std::size_t hex_groups = mapped ? 6 : 8;
    // The longest run of at least two zero groups; the first one when runs are equal.
    std::size_t best = 0, best_len = 0;
    for (std::size_t k = 0; k < hex_groups;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        std::size_t e = k;
        while (e < hex_groups && g[e] == 0)
            ++e;
        if (e - k > best_len) {
            best = k;
            best_len = e - k;
        }
        k = e;
    }
    if (best_len < 2)
        best_len = 0;
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t k = 0; k < hex_groups; ++k) {
        if (best_len && k == best) {
            s += "::";
            k += best_len - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':')
            s += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (g[k] >> shift) & 0xf;
            if (d || started || shift == 0) {
                s += digits[d];
                started = true;
            }
        }
    }
    if (mapped) {
        if (s.back() != ':')
            s += ':';
        s += dotted(bytes_.data() + 12);
    }
    return s;
}

std::string IpAddress::host_text() const {
    return is_v6() ? "[" + text() + "]" : text();
}

bool IpAddress::is_unspecified() const {
    for (const auto b : bytes())
        if (b)
            return false;
    return true;
}

bool IpAddress::is_loopback() const {
    if (is_v4())
        return bytes_[0] == 127;
    for (std::size_t k = 0; k < 15; ++k)
        if (bytes_[k])
            return false;
    return bytes_[15] == 1;
}

bool IpAddress::is_private() const {
    if (is_v4())
        return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
               (bytes_[0] == 192 && bytes_[1] == 168);
    return (bytes_[0] & 0xfe) == 0xfc;
}

bool IpAddress::is_link_local() const {
    if (is_v4())
        return bytes_[0] == 169 && bytes_[1] == 254;
    return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::is_multicast() const {
    if (is_v4())
        return (bytes_[0] & 0xf0) == 224;
    return bytes_[0] == 0xff;
}

bool IpAddress::is_documentation() const {
    const auto& b = bytes_;
    if (is_v4())
        return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
               (b[0] == 203 && b[1] == 0 && b[2] == 113);
    return (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) ||
           (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0);
}

bool IpAddress::is_v4_mapped() const {
    if (!is_v6())
        return false;
    for (std::size_t k = 0; k < 10; ++k)
        if (bytes_[k])
            return false;
    return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
    if (!is_v4_mapped())
        return std::nullopt;
    return v4(std::array<std::uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddress::is_local_use() const {
    if (is_v4())
        return v4_local_use(bytes_.data());
    if (is_v4_mapped())
        return v4_local_use(bytes_.data() + 12);
    const bool site_local = bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0xc0;
    return is_unspecified() || is_loopback() || is_private() || is_link_local() || site_local ||
           is_multicast();
}

std::optional<std::string> canonical_ip_text(std::string_view text) {
    const auto a = IpAddress::parse(text);
    return a ? std::optional(a->text()) : std::nullopt;
}

const char* family_choice_text(FamilyChoice choice) {
    switch (choice) {
    case FamilyChoice::v4:
        return "IPv4";
    case FamilyChoice::v6:
        return "IPv6";
    case FamilyChoice::automatic:
        break;
    }
    return "Auto";
}

std::optional<FamilyChoice> parse_family_choice(std::string_view text) {
    if (text == "Auto" || text == "auto")
        return FamilyChoice::automatic;
    if (text == "IPv4" || text == "4")
        return FamilyChoice::v4;
    if (text == "IPv6" || text == "6")
        return FamilyChoice::v6;
    return std::nullopt;
}

std::optional<IpFamily> forced_family(std::string_view target, FamilyChoice choice) {
    if (const auto a = IpAddress::parse(target))
        return a->is_v6() ? std::optional(IpFamily::v6) : std::nullopt;
    if (choice == FamilyChoice::v4)
        return IpFamily::v4;
    if (choice == FamilyChoice::v6)
        return IpFamily::v6;
    return std::nullopt;
}

} // namespace corvane
