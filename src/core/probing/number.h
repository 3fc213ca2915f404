// Figures that are integers or reals, and the three ways they become text. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// A statistic that keeps whether it is a whole number: the two print differently (21 vs 21.0).
using Num = std::variant<std::int64_t, double>;

double as_double(const Num& n);
bool is_integer(const Num& n);

// Mean of whole milliseconds: the integer quotient when the sum divides evenly, otherwise the
// double nearest to the exact quotient. The list must not be empty.
Num mean_of_ms(const std::vector<std::int64_t>& values);
// The same of `count` (> 0) values that add up to `sum`.
Num mean_of(std::int64_t sum, std::int64_t count);

// One decimal, ties to even, from the exact binary value; integers stay integers.
double round1(double x);
Num round1(const Num& n);

// Exactly one digit after the point, rounded as round1: 9.999999999999998 -> "10.0", -0.04 -> "-0.0".
std::string format_fixed1(double x);

// Integers as their digits; reals as the shortest text that reads back the same, always with a
// point (23.0, 20.5); absent as "None".
std::string format_plain(double x);
std::string format_plain(std::int64_t x);
std::string format_plain(const Num& n);
std::string format_plain(const std::optional<Num>& n);
std::string format_plain(const std::optional<double>& n);

} // namespace corvane
