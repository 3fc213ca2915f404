// The one reading of numbers that a user types or a file holds, for both front ends and the core.
// Pure, thread-safe, locale-independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// A whole number: white space around it allowed, an optional sign, decimal digits (single
// underscores between digits allowed). None for anything else, also for a fraction such as 60.0
// and for a value beyond 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view text);

// A decimal number: white space around it allowed, an optional sign, digits with an optional
// point and exponent. None for anything else and for values that are not finite (inf, nan).
std::optional<double> parse_decimal(std::string_view text);

// A whole number written plainly, as command-line values and ports are: an optional "-" and
// decimal digits, nothing around them. None for anything else and beyond 64 bits.
std::optional<std::int64_t> parse_plain_whole(std::string_view text);

} // namespace corvane
