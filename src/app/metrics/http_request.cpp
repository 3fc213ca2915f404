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

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// q=0, q=0., q=0.000: refused. Anything else, malformed included, leaves the coding accepted.
bool zero_weight(std::string_view params) {
    while (!params.empty()) {
        const auto semi = params.find(';');
        const std::string_view param = trimmed(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || !same_letters(trimmed(param.substr(0, eq)), "q"))
            continue;
        const std::string_view q = trimmed(param.substr(eq + 1));
        if (q.empty() || q.front() != '0')
            return false;
        return q.find_first_not_of("0.", 1) == std::string_view::npos && q.find('.', 2) == std::string_view::npos;
    }
    return false;
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const auto comma = accept_encoding.find(',');
        const std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding =
            comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        const auto semi = item.find(';');
        const std::string_view coding = trimmed(item.substr(0, semi));
        if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip") || coding == "*")
            if (!zero_weight(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1)))
                return true;
    }
    return false;
}

} // namespace corvane
