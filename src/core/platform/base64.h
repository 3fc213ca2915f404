// Standard base64 (RFC 4648, with padding), for mail bodies and pictures embedded in pages.
// A pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string base64(std::string_view bytes);

} // namespace corvane
