// Reading the numbers typed into the window's entries. Pure, thread-safe, locale-independent.
#pragma once

#include "core/settings/number_text.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

// The SIP ports entry: pieces split at every ",", white space around each removed, empty pieces
// and pieces that are not whole numbers skipped. Typed order and duplicates are kept.
std::vector<int> parse_port_list(std::string_view text);

// The hop number of an alert-hop value ("#3  192.0.2.1  name"): its first word, which must begin
// with "#", without any "#"; none when that is not a whole number within int.
std::optional<int> parse_alert_hop(std::string_view value);

} // namespace corvane
