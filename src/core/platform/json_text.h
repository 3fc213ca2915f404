// JSON text that stays plain ASCII, for files and messages that must not depend on an encoding.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `text` (UTF-8) as a JSON string in plain ASCII: \" \\ \b \f \n \r \t, every other control
// character, DEL and everything above U+007E as \u with four lower-case hex digits (a surrogate
// pair above U+FFFF). A byte that is not valid UTF-8 becomes \ufffd.
std::string json_ascii_string(std::string_view text);

} // namespace corvane
