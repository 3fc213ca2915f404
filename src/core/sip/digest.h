// Digest authentication of a SIP request (RFC 3261 §22.4, RFC 7616, RFC 8760): the response to a
// challenge with MD5 or SHA-256 (and their -sess forms), qop=auth with nc and cnonce, or the
// RFC 2069 form when the challenge offers no qop. Pure functions; thread-safe.
#pragma once

#include "core/sip/sip_message.h"

#include <optional>
#include <string>
#include <string_view>

namespace corvane::sip {

struct DigestInput {
    std::string user;
    std::string password;
    std::string method; // "REGISTER", "INVITE", ...
    std::string uri;    // the Request-URI as sent
    std::string cnonce; // the client nonce, used when the challenge offers qop=auth
    unsigned nc = 1;    // how many requests this nonce has answered, this one included
};

// The request digest ("response" parameter) in lower-case hex, none when the challenge's
// algorithm is not MD5, MD5-sess, SHA-256 or SHA-256-sess (any case), or it offers qop without
// "auth".
std::optional<std::string> digest_response(const DigestChallenge& challenge, const DigestInput& in);

// The Authorization / Proxy-Authorization header's value for the challenge, or none as above:
// Digest username, realm, nonce, uri, response, algorithm, then with qop: qop=auth, nc (eight hex
// digits) and cnonce, then opaque when the challenge had one. Quoted values escape '"' and '\'.
std::optional<std::string> authorization_value(const DigestChallenge& challenge, const DigestInput& in);

// True when `text` may go into a quoted header value or a SIP URI's user part as given: not
// empty, at most 256 bytes, no control characters, no '"', '\\', '<', '>', '@' or white space.
bool safe_sip_word(std::string_view text);

} // namespace corvane::sip
