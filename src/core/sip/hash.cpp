#include "core/sip/hash.h"

#include "core/platform/message_digest.h"

namespace corvane::sip {

std::string md5_hex(std::string_view data) { return hex_text(md5_digest(data)); }

std::string sha256_hex(std::string_view data) { return hex_text(sha256_digest(data)); }

} // namespace corvane::sip
