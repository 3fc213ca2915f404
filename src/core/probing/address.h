// Tests of the texts that stand for hosts. Pure, thread-safe.
#pragma once

#include <string_view>

namespace corvane {

// A literal IPv4 address in dotted form: four decimal numbers 0-255, no leading zeros.
bool is_ipv4_literal(std::string_view text);

// A host name: labels of ASCII letters, digits and hyphens joined by dots, none empty, none
// starting with a hyphen, at most 253 characters. A trailing dot is allowed.
bool is_valid_host_name(std::string_view text);

// What may be watched: an IPv4 literal or a host name. Anything else (blanks, control
// characters, text starting with "-") never reaches a tool's command line.
bool is_valid_target(std::string_view text);

} // namespace corvane
