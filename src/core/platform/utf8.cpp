#include "core/platform/utf8.h"

namespace corvane {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0; // no overlong forms
        if (b0 == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return len;
}

std::string utf8_drop_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

std::string replace_controls(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        const auto c = static_cast<unsigned char>(s[i]);
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (n == 0 || c < 0x20 || c == 0x7F || c1) {
            out += kReplacement;
            i += n ? n : 1;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

bool utf8_is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

} // namespace corvane

namespace corvane {
namespace {

// Code point and byte length at s[i]; {0, 0} when no well-formed sequence starts there.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0)
        return {0, 0};
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
    case 1:
        return {b(0), 1};
    case 2:
        return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3:
        return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
        return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

} // namespace

std::size_t utf8_space_length(std::string_view s, std::size_t i) {
    if (i >= s.size())
        return 0;
    auto [c, n] = code_point_at(s, i);
    return n != 0 && is_space(c) ? n : 0;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        auto [c, n] = code_point_at(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        if (is_line_break(c)) {
            lines.push_back(s.substr(start, i - start));
            i += n;
            if (c == '\r' && i < s.size() && s[i] == '\n')
                ++i;
            start = i;
        } else {
            i += n;
        }
    }
    if (start < s.size())
        lines.push_back(s.substr(start));
    return lines;
}

std::string strip(std::string_view text) {
    std::size_t begin = 0;
    while (std::size_t n = utf8_space_length(text, begin))
        begin += n;
    // Find the end of the last character that is not white space.
    std::size_t end = begin, i = begin;
    while (i < text.size()) {
        if (std::size_t n = utf8_space_length(text, i)) {
            i += n;
        } else {
            ++i;
            end = i;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string t = strip(*text);
    if (t.empty())
        return std::nullopt;
    return t;
}

} // namespace corvane
