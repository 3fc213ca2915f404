// SIP URIs as a user types them for a test call ("sip:echo@203.0.113.10:5070;transport=tcp"):
// scheme, user, host, port and the transport parameter (RFC 3261 §19.1). Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::sip {

struct SipUri {
    std::string user;              // may be empty
    std::string host;              // a dotted IPv4 address, a host name or "[2001:db8::1]"
    std::optional<int> port;       // 1-65535 when given
    std::string transport;         // the transport parameter in lower case, empty when absent
    bool secure = false;           // sips:
};

// "sip:" or "sips:" (any case), an optional user part ending in '@' (letters, digits and
// -_.!~*'()&=+$,;?/ as RFC 3261's unreserved and user-unreserved characters, no escapes), a host of
// letters, digits, '.' and '-' or an IPv6 reference in brackets (kept bracketed, canonical), an
// optional port, then ;parameters (only transport is kept). None for anything else.
std::optional<SipUri> parse_sip_uri(std::string_view text);

// The URI as a Request-URI: sip:user@host[:port] (without parameters).
std::string uri_text(const SipUri& uri);

} // namespace corvane::sip
