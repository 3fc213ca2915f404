// Fresh identifiers for SIP requests: tags, Call-IDs, branches (with RFC 3261's magic cookie),
// client nonces and RTP SSRCs, from the system's random source. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::sip {

// `hex_digits` random lower-case hex digits.
std::string random_hex(int hex_digits);
// "z9hG4bK" and 16 random hex digits.
std::string new_branch();
std::uint32_t random_u32();

} // namespace corvane::sip
