#include "core/probing/number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace corvane {

double as_double(const Num& n) {
    return std::holds_alternative<double>(n) ? std::get<double>(n)
                                             : static_cast<double>(std::get<std::int64_t>(n));
}

bool is_integer(const Num& n) { return std::holds_alternative<std::int64_t>(n); }

Num mean_of_ms(const std::vector<std::int64_t>& values) {
    std::int64_t sum = 0;
    for (auto v : values)
        sum += v;
    return mean_of(sum, static_cast<std::int64_t>(values.size()));
}

Num mean_of(std::int64_t sum, std::int64_t count) {
    if (sum % count == 0)
        return sum / count;
    // Both operands are exact doubles here, and IEEE division rounds the exact quotient.
    return static_cast<double>(sum) / static_cast<double>(count);
}

namespace {

// x with one fixed decimal into buf; the length written.
std::size_t fixed1_chars(double x, char* buf, std::size_t size) {
    auto res = std::to_chars(buf, buf + size, x, std::chars_format::fixed, 1);
    return static_cast<std::size_t>(res.ptr - buf);
}

} // namespace

std::string format_fixed1(double x) {
    // A negative value that rounds to zero keeps its sign (-0.0), as printf's %.1f writes it.
    char buf[400];
    return std::string(buf, fixed1_chars(x, buf, sizeof buf));
}

double round1(double x) {
    if (!std::isfinite(x))
        return x;
    // Below a million, 10x is off by less than 1e-9 in floating point: unless that is within 1e-6
    // of a tie, its nearest whole number is that of the exact 10x, and the division by 10 is
    // correctly rounded, so the result is the double nearest to the decimal, as below.
    if (std::fabs(x) < 1e6) {
        const double y = x * 10.0;
        if (std::fabs(std::fabs(y - std::trunc(y)) - 0.5) > 1e-6)
            return std::nearbyint(y) / 10.0;
    }
    // Printing with one decimal rounds the exact binary value, ties to even; reading it back
    // gives the double nearest to that decimal.
    char buf[400];
    const std::size_t n = fixed1_chars(x, buf, sizeof buf);
    double back = 0.0;
    std::from_chars(buf, buf + n, back);
    return back;
}

Num round1(const Num& n) {
    if (is_integer(n))
        return n;
    return round1(std::get<double>(n));
}

std::string format_plain(double x) {
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (s.find('.') == std::string::npos && std::isfinite(x))
        s += ".0";
    return s;
}

std::string format_plain(std::int64_t x) { return std::to_string(x); }

std::string format_plain(const Num& n) {
    return is_integer(n) ? format_plain(std::get<std::int64_t>(n)) : format_plain(std::get<double>(n));
}

std::string format_plain(const std::optional<Num>& n) { return n ? format_plain(*n) : "None"; }

std::string format_plain(const std::optional<double>& n) { return n ? format_plain(*n) : "None"; }

} // namespace corvane
