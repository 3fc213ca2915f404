#include "core/settings/number_text.h"

#include "core/platform/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops the underscores that separate digits; none when one stands anywhere else.
std::optional<std::string> without_digit_separators(const std::string& t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '_') {
            if (i == 0 || i + 1 == t.size() || !is_digit(t[i - 1]) || !is_digit(t[i + 1]))
                return std::nullopt;
            continue;
        }
        out += t[i];
    }
    return out;
}

} // namespace

std::optional<std::int64_t> parse_whole(std::string_view text) {
    auto t = without_digit_separators(strip(text));
    if (!t || t->empty())
        return std::nullopt;
    std::string_view v = *t;
    const bool negative = v.front() == '-';
    if (negative || v.front() == '+')
        v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), is_digit))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    if (ec != std::errc() || end != v.data() + v.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > max + (negative ? 1 : 0))
        return std::nullopt;
    if (negative)
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_decimal(std::string_view text) {
    auto t = without_digit_separators(strip(text));
    if (!t || t->empty())
        return std::nullopt;
    std::string_view v = *t;
    if (v.front() == '+') {
        v.remove_prefix(1);
        if (v.empty() || v.front() == '+' || v.front() == '-')
            return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_plain_whole(std::string_view text) {
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string_view::npos)
        return std::nullopt;
    return parse_whole(text);
}

} // namespace corvane
