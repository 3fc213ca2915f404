#include "core/sip/sip_ids.h"

#include <mutex>
#include <random>

namespace corvane::sip {
namespace {

std::uint64_t random_u64() {
    // The system's entropy source each time: client nonces must not be guessable.
    static std::mutex m;
    static std::random_device rd;
    std::lock_guard<std::mutex> lock(m);
    return static_cast<std::uint64_t>(rd()) << 32 ^ rd();
}

} // namespace

std::string random_hex(int hex_digits) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    while (static_cast<int>(out.size()) < hex_digits) {
        std::uint64_t v = random_u64();
        for (int i = 0; i < 16 && static_cast<int>(out.size()) < hex_digits; ++i, v >>= 4)
            out += digits[v & 0xF];
    }
    return out;
}

std::string new_branch() { return "z9hG4bK" + random_hex(16); }

std::uint32_t random_u32() { return static_cast<std::uint32_t>(random_u64() >> 16); }

} // namespace corvane::sip
