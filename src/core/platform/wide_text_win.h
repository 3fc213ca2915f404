// UTF-8 and the UTF-16 of the Windows API, both ways. Windows only; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// `s` (UTF-8) as UTF-16; a byte that is not valid UTF-8 becomes U+FFFD. Empty for empty.
std::wstring widen(std::string_view s);

// `w` (UTF-16) as UTF-8; a lone surrogate becomes U+FFFD. Empty for empty.
std::string narrow(std::wstring_view w);

} // namespace corvane
