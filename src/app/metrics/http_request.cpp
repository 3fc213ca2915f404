#include "app/metrics/http_request.h"

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict standard base64: whole quads, '=' only as the last one or two characters, and the
// unused bits of the last digit zero, so that one text decodes from exactly one spelling.
std::optional<std::string> base64_strict(std::string_view in) {
    if (in.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=')
        ++pad;
    const std::string_view digits = in.substr(0, in.size() - pad);
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : digits) {
        const int v = base64_value(c);
        if (v < 0)
            return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    if ((value & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

} // namespace

std::optional<Credentials> basic_credentials(std::string_view value) {
    constexpr std::string_view scheme = "basic";
    if (value.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), value.begin(),
                    [](char s, char v) { return s == std::tolower(static_cast<unsigned char>(v)); }))
        return std::nullopt;
    value.remove_prefix(scheme.size());
    if (value.front() != ' ' && value.front() != '\t')
        return std::nullopt;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    const auto pair = base64_strict(value);
    if (!pair)
        return std::nullopt;
    const auto colon = pair->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return Credentials{pair->substr(0, colon), pair->substr(colon + 1)};
}

Route route_request(std::string_view method, std::string_view path) {
    if (method != "GET" && method != "HEAD")
        return Route::method_not_allowed;
    path = path.substr(0, path.find('?'));
    return path == "/metrics" ? Route::metrics : Route::not_found;
}

} // namespace corvane
