#include "core/probing/address.h"

#include "core/platform/ip_address.h"

namespace corvane {

bool is_ipv4_literal(std::string_view text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        ++groups;
        if (i == text.size())
            return groups == 4;
        if (text[i] != '.' || groups == 4)
            return false;
        ++i;
    }
}

bool is_local_use_ipv4(std::string_view text) {
    if (!is_ipv4_literal(text))
        return false;
    unsigned a = 0, b = 0;
    std::size_t i = 0;
    for (; text[i] != '.'; ++i)
        a = a * 10 + static_cast<unsigned>(text[i] - '0');
    for (++i; text[i] != '.'; ++i)
        b = b * 10 + static_cast<unsigned>(text[i] - '0');
    return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254);
}

bool is_valid_host_name(std::string_view text) {
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    if (text.empty() || text.size() > 253)
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (label == 0 || label > 63)
                return false;
            label = 0;
            continue;
        }
        const char c = text[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && !(c == '-' && label > 0))
            return false;
        ++label;
    }
    return true;
}

bool is_ipv6_literal(std::string_view text) {
    const auto a = IpAddress::parse(text);
    return a && a->is_v6();
}

bool is_ip_literal(std::string_view text) {
    return IpAddress::parse(text).has_value();
}

bool is_valid_target(std::string_view text) {
    return is_ip_literal(text) || is_valid_host_name(text);
}

} // namespace corvane
