// UTF-8 helpers shared by everything that reads bytes from outside (tools, sockets, files).
// Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when none starts there
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// The text with every byte that is not part of a well-formed sequence dropped.
std::string utf8_drop_invalid(std::string_view s);

// True when every byte belongs to a well-formed sequence.
bool utf8_is_valid(std::string_view s);

// Text from other people's servers made safe to show anywhere: every control character (C0
// U+0000-U+001F, DEL, C1 U+0080-U+009F, so also ESC, CR, LF, TAB and NUL) and every byte that is
// not part of a well-formed sequence becomes U+FFFD. A terminal then cannot be sent a sequence
// (a title, a cleared screen), a table cell cannot break its row, a label stays one line.
std::string replace_controls(std::string_view s);

} // namespace corvane

namespace corvane {

// Byte length of the white-space character at s[i] (the Unicode white space that str.isspace
// knows: ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), or 0 when s[i] starts no such character.
std::size_t utf8_space_length(std::string_view s, std::size_t i);

// Lines split at every Unicode line boundary (LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028,
// U+2029), without their ends; a final line end yields no empty last line.
std::vector<std::string_view> split_lines(std::string_view s);

// Surrounding white space (ASCII and Unicode) removed.
std::string strip(std::string_view text);

// Surrounding white space removed; none when nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

} // namespace corvane
