// Tests of the texts that stand for hosts. Pure, thread-safe.
#pragma once

#include <string_view>

namespace corvane {

// A literal IPv4 address in dotted form: four decimal numbers 0-255, no leading zeros.
bool is_ipv4_literal(std::string_view text);

// An IPv4 literal that no public registry knows: this network (0/8), private (10/8, 172.16/12,
// 192.168/16), shared (100.64/10), loopback (127/8), link-local (169.254/16), multicast (224/4) and
// reserved (240/4). The documentation ranges are not among them. False for anything that is not an
// IPv4 literal.
bool is_local_use_ipv4(std::string_view text);

// A host name: labels of ASCII letters, digits and hyphens joined by dots, none empty, none
// starting with a hyphen, at most 253 characters. A trailing dot is allowed.
bool is_valid_host_name(std::string_view text);

// A literal IPv6 address in any of its text forms ("2001:db8::1", "::ffff:192.0.2.1"), with no
// brackets, prefix length or zone.
bool is_ipv6_literal(std::string_view text);

// A literal address of either family.
bool is_ip_literal(std::string_view text);

// What may be watched: an address literal of either family or a host name. Anything else (blanks, control
// characters, text starting with "-") never reaches a tool's command line.
bool is_valid_target(std::string_view text);

} // namespace corvane
