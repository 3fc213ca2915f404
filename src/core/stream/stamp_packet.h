// STAMP test packets (RFC 8762) with the session id and TLVs of RFC 8972: the Session-Sender's
// and the Session-Reflector's packets in unauthenticated and authenticated mode, their
// timestamps (NTP format) and error estimates, and the HMAC-SHA-256 that protects them. Pure
// functions of bytes (the HMAC through the platform's library); thread-safe.
#pragma once

#include "core/platform/clock.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Base packet sizes: both ends' packets are 44 bytes unauthenticated and 112 authenticated, the
// last 16 of them the HMAC over the first 96.
inline constexpr std::size_t kStampBaseSize = 44;
inline constexpr std::size_t kStampAuthSize = 112;
inline constexpr std::size_t kStampAuthCovered = 96;
inline constexpr std::size_t kStampHmacSize = 16;
inline constexpr std::uint16_t kStampPort = 862;

enum class StampMode { unauthenticated, authenticated };

// 64-bit NTP timestamps: seconds since 1900 in the high half, the fraction in the low one.
std::uint64_t ntp_timestamp(WallTime t);
WallTime wall_time_of_ntp(std::uint64_t ntp);
// The difference a - b of two NTP timestamps in seconds (negative when b is later).
double ntp_difference(std::uint64_t a, std::uint64_t b);

// The Error Estimate field (RFC 4656 4.1.2): S (the clock is synchronised to UTC), Z (PTP
// format, which this system never sends), and the error as Multiplier * 2^(Scale - 32) seconds.
struct ErrorEstimate {
    bool synchronised = false;
    bool ptp = false;
    std::uint8_t scale = 0;      // 6 bits
    std::uint8_t multiplier = 1; // never 0 on the wire

    std::uint16_t field() const;
    static ErrorEstimate from_field(std::uint16_t v);
    // The smallest estimate that covers `seconds` of error (at least 2^-32 s).
    static ErrorEstimate covering(double seconds, bool synchronised);
    double seconds() const;
};

// TLV flags (RFC 8972 4): set by the reflector on what it sends back.
inline constexpr std::uint8_t kTlvUnrecognized = 0x80; // U
inline constexpr std::uint8_t kTlvMalformed = 0x40;    // M
inline constexpr std::uint8_t kTlvIntegrity = 0x20;    // I: the HMAC TLV did not verify

// TLV types (IANA "STAMP TLV Types").
inline constexpr std::uint8_t kTlvExtraPadding = 1;
inline constexpr std::uint8_t kTlvClassOfService = 4;
inline constexpr std::uint8_t kTlvHmac = 8;

struct StampTlv {
    std::uint8_t flags = 0;
    std::uint8_t type = 0;
    std::string value;
    friend bool operator==(const StampTlv&, const StampTlv&) = default;
};

// The Class of Service TLV's value (RFC 8972 4.4, 4 bytes): DSCP1 the sender asks the reply to
// carry, DSCP2 and ECN what the reflector received, RP whether the reflector could not use DSCP1
// for the reply (its "reverse path" flag).
struct ClassOfService {
    std::uint8_t dscp1 = 0; // 6 bits
    std::uint8_t dscp2 = 0; // 6 bits
    std::uint8_t ecn = 0;   // 2 bits
    std::uint8_t rp = 0;    // 2 bits
    std::string value() const;
    static std::optional<ClassOfService> parse(std::string_view value);
    friend bool operator==(const ClassOfService&, const ClassOfService&) = default;
};

// What follows the base packet: TLVs, or (from a TWAMP-light peer or an older STAMP one) bytes
// that are not TLVs, kept as they came so that a reflector returns them unchanged.
struct StampTrailer {
    std::vector<StampTlv> tlvs;
    std::string opaque; // set when the bytes after the base packet are not a TLV list
    friend bool operator==(const StampTrailer&, const StampTrailer&) = default;
};

struct SenderPacket {
    std::uint32_t seq = 0;
    std::uint64_t timestamp = 0;
    std::uint16_t error_estimate = 0;
    std::uint16_t ssid = 0;
    StampTrailer trailer;
};

struct ReflectorPacket {
    std::uint32_t seq = 0;
    std::uint64_t timestamp = 0;
    std::uint16_t error_estimate = 0;
    std::uint16_t ssid = 0;
    std::uint64_t receive_timestamp = 0;
    std::uint32_t sender_seq = 0;
    std::uint64_t sender_timestamp = 0;
    std::uint16_t sender_error_estimate = 0;
    std::uint8_t sender_ttl = 0;
    StampTrailer trailer;
};

// The key of authenticated mode, bytes. Empty in unauthenticated mode.
using StampKey = std::string;

// Packets on the wire. In authenticated mode the base packet's HMAC covers its first 96 bytes;
// when TLVs follow, an HMAC TLV is added last, over the base packet's sequence number and the
// TLVs before it (RFC 8972 4.8).
std::string encode_sender(const SenderPacket& p, StampMode mode, const StampKey& key = {});
std::string encode_reflector(const ReflectorPacket& p, StampMode mode, const StampKey& key = {});

enum class StampParse {
    ok,
    too_short,   // shorter than the mode's base packet
    bad_hmac,    // the base packet's HMAC does not verify
};

// Reading: the base packet must verify; an HMAC TLV that does not verify is kept, with
// tlv_hmac_ok false. TLVs that run past the end or hold a zero type make the trailer opaque.
struct SenderParse {
    StampParse status = StampParse::too_short;
    SenderPacket packet;
    bool tlv_hmac_ok = true;
};
struct ReflectorParse {
    StampParse status = StampParse::too_short;
    ReflectorPacket packet;
    bool tlv_hmac_ok = true;
};
SenderParse parse_sender(std::string_view bytes, StampMode mode, const StampKey& key = {});
ReflectorParse parse_reflector(std::string_view bytes, StampMode mode, const StampKey& key = {});

// The bytes after a base packet as TLVs, or opaque when they are not a clean TLV list.
StampTrailer parse_trailer(std::string_view bytes);
std::string encode_trailer(const StampTrailer& t);

// HMAC-SHA-256 of `data` under `key`, truncated to 16 bytes.
std::string stamp_hmac(const StampKey& key, std::string_view data);

// A key as a key file holds it: hexadecimal digits (32 to 128 of them, an even count), blanks and
// line ends ignored. None for anything else.
std::optional<StampKey> parse_stamp_key(std::string_view text);

} // namespace corvane
