// Scanners for the text patterns that the probing code reads from tool output.
// Pure functions, thread-safe. White space is Unicode white space; digits are ASCII digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// ^\s*(\d+)\s+ at the start of the line: the hop number, or absent.
std::optional<std::int64_t> match_hop_number(std::string_view line);

// Every non-overlapping match of (\d{1,3}(?:\.\d{1,3}){3}), left to right. No range or word
// boundary checks: "999.1.1.1" counts, and in "1234.5.6.7" the match is "234.5.6.7".
std::vector<std::string> find_ipv4_runs(std::string_view line);

// The first run of non-blank characters other than `open` that stands, after optional white
// space, in front of `open` ws* ip ws* `close`; absent when there is none.
std::optional<std::string> find_name_before(std::string_view line, std::string_view ip, char open, char close);

// First match of time[=<]\s*(\d+)\s*ms, ignoring case; absent when none matches or the digits
// do not fit a number.
std::optional<std::int64_t> find_time_ms(std::string_view text);

// ASCII case-insensitive substring test.
bool contains_nocase(std::string_view text, std::string_view needle);

} // namespace corvane
