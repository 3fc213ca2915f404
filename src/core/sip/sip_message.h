// SIP messages as they arrive from a server or a far end (RFC 3261 §7): the start line, the
// headers and the body, the length of the first whole message in a stream, and the digest
// challenge of a 401/407 (RFC 3261 §22, RFC 7616 §3.3). Pure functions of their input, which is
// outside input: every value is kept as received, so a caller shows one only through
// replace_controls(). Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sip {

// The largest message read from a server: anything longer is not taken.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65535;

struct SipHeader {
    std::string name;  // as received, compact forms expanded ("v" is "Via")
    std::string value; // white space around it removed, folded lines joined with one blank
};

struct SipMessage {
    bool is_response = false;
    // A response's status code (100-699) and reason phrase.
    int code = 0;
    std::string reason;
    // A request's method and Request-URI.
    std::string method;
    std::string uri;
    std::vector<SipHeader> headers; // in order
    std::string body;               // Content-Length bytes (the rest of a datagram without one)

    // The first header of that name (case-insensitive, compact forms too), or none.
    std::optional<std::string> header(std::string_view name) const;
    // Every header of that name, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
    // CSeq's number and method; none when absent or malformed.
    std::optional<std::pair<long long, std::string>> cseq() const;
    // A parameter of the first header of that name ("tag" of To), without its quotes; none when absent.
    std::optional<std::string> header_param(std::string_view name, std::string_view param) const;
};

// A whole message: a request line ("METHOD URI SIP/2.0") or a status line ("SIP/2.0 CODE
// REASON"), headers up to an empty line, and the body. None for anything else: no SIP start
// line, a status code outside 100-699, a header line without a colon, a control character other
// than TAB inside a start or header line (a lone CR among them), a Content-Length that is not a
// number or claims more bytes than there are, more than MAX_MESSAGE_BYTES.
std::optional<SipMessage> parse_sip_message(std::string_view bytes);

// For a stream transport (TCP, TLS): the length of the first whole message in `buffer` (its
// headers and Content-Length bytes), 0 while more is needed. None when the buffer can never hold
// a message: headers without Content-Length, one that is not a number, or more than
// MAX_MESSAGE_BYTES. Blank lines before a message (keep-alives) count towards its length.
std::optional<std::size_t> stream_message_length(std::string_view buffer);

// A digest challenge of WWW-Authenticate or Proxy-Authenticate.
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    std::string algorithm = "MD5"; // as given; MD5 when absent
    std::vector<std::string> qop;  // the offered quality-of-protection tokens, e.g. {"auth"}
    bool stale = false;
};

// The challenge of one header value: scheme "Digest" (any case), then comma-separated
// name=value parameters, a value a token or a quoted string (with \ escapes). None for another
// scheme, a malformed parameter list or a missing realm or nonce.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view value);

} // namespace corvane::sip
