// Message digests and HMAC from the platform's cryptographic library (OpenSSL's libcrypto; on
// Windows the system's CNG, bcrypt.dll), so no hash of our own is kept. Pure functions of their
// input; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The raw digest bytes: 16 for MD5 (RFC 1321), 32 for SHA-256 (FIPS 180-4).
std::string md5_digest(std::string_view data);
std::string sha256_digest(std::string_view data);
// HMAC-SHA-256 (RFC 2104) of `data` under `key`: 32 bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Whether two MACs are equal, in a time that does not depend on where they differ (false when
// their lengths differ).
bool same_mac(std::string_view a, std::string_view b);

// Bytes as lower-case hexadecimal.
std::string hex_text(std::string_view bytes);

} // namespace corvane
