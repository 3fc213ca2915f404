// The message digests of HTTP/SIP digest authentication: MD5 (RFC 1321) and SHA-256 (FIPS 180-4),
// as lower-case hexadecimal. Pure functions of their input; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::sip {

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

} // namespace corvane::sip
