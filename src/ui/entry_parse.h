// Reading the numbers typed into the window's entries. Pure, thread-safe, locale-independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// A whole number: white space around it allowed, an optional sign, decimal digits (single
// underscores between digits allowed). None for anything else, also for a fraction such as 60.0
// and for a value beyond 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view text);

// A decimal number: white space around it allowed, an optional sign, digits with an optional
// point and exponent. None for anything else and for values that are not finite (inf, nan).
std::optional<double> parse_decimal(std::string_view text);

// The SIP ports entry: pieces split at every ",", white space around each removed, empty pieces
// and pieces that are not whole numbers skipped. Typed order and duplicates are kept.
std::vector<int> parse_port_list(std::string_view text);

// The hop number of an alert-hop value ("#3  192.0.2.1  name"): its first word, which must begin
// with "#", without any "#"; none when that is not a whole number within int.
std::optional<int> parse_alert_hop(std::string_view value);

} // namespace corvane
