#include "core/stream/stamp_packet.h"

#include "core/platform/message_digest.h"

#include <chrono>
#include <cmath>

namespace corvane {
namespace {

// Seconds from 1900-01-01 (the NTP era) to 1970-01-01.
constexpr std::uint64_t kNtpUnixOffset = 2208988800ull;

void put16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xff);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}
void put64(std::string& out, std::size_t at, std::uint64_t v) {
    put32(out, at, static_cast<std::uint32_t>(v >> 32));
    put32(out, at + 4, static_cast<std::uint32_t>(v));
}
std::uint8_t byte_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]);
}
std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(byte_at(b, at) << 8 | byte_at(b, at + 1));
}
std::uint32_t get32(std::string_view b, std::size_t at) {
    return std::uint32_t{byte_at(b, at)} << 24 | std::uint32_t{byte_at(b, at + 1)} << 16 |
           std::uint32_t{byte_at(b, at + 2)} << 8 | byte_at(b, at + 3);
}
std::uint64_t get64(std::string_view b, std::size_t at) {
    return std::uint64_t{get32(b, at)} << 32 | get32(b, at + 4);
}

// Where the fields sit in each of the four layouts (RFC 8762 figures 1-4, with RFC 8972's SSID
// in the first MBZ after the error estimate).
struct SenderLayout {
    std::size_t seq, timestamp, error, ssid, size;
};
constexpr SenderLayout kSenderPlain{0, 4, 12, 14, kStampBaseSize};
constexpr SenderLayout kSenderAuth{0, 16, 24, 26, kStampAuthSize};

struct ReflectorLayout {
    std::size_t seq, timestamp, error, ssid, receive, sender_seq, sender_timestamp, sender_error,
        sender_ttl, size;
};
constexpr ReflectorLayout kReflectorPlain{0, 4, 12, 14, 16, 24, 28, 36, 40, kStampBaseSize};
constexpr ReflectorLayout kReflectorAuth{0, 16, 24, 26, 32, 48, 64, 72, 80, kStampAuthSize};

// An HMAC TLV's coverage: the base packet's sequence number, then every TLV before it.
std::string tlv_hmac_text(std::string_view base, std::string_view tlvs_before) {
    std::string text(base.substr(0, 4));
    text.append(tlvs_before);
    return text;
}

std::string encode_tlv(const StampTlv& t) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(t.flags);
    out[1] = static_cast<char>(t.type);
    put16(out, 2, static_cast<std::uint16_t>(t.value.size()));
    out += t.value;
    return out;
}

// Appends the trailer; in authenticated mode TLVs end with a fresh HMAC TLV (any the caller put
// in its list is replaced, keeping its flags).
void append_trailer(std::string& out, const StampTrailer& t, StampMode mode, const StampKey& key) {
    if (!t.opaque.empty() || t.tlvs.empty()) {
        out += t.opaque;
        return;
    }
    std::string tlvs;
    std::uint8_t hmac_flags = 0;
    for (const auto& tlv : t.tlvs) {
        if (tlv.type == kTlvHmac && mode == StampMode::authenticated) {
            hmac_flags = tlv.flags;
            continue;
        }
        tlvs += encode_tlv(tlv);
    }
    out += tlvs;
    if (mode == StampMode::authenticated) {
        out += encode_tlv({hmac_flags, kTlvHmac, stamp_hmac(key, tlv_hmac_text(out, tlvs))});
    }
}

// The trailer of a received packet, and whether its HMAC TLV (when the mode wants one) verifies.
bool read_trailer(std::string_view bytes, std::size_t base, StampMode mode, const StampKey& key,
                  StampTrailer& out) {
    out = parse_trailer(bytes.substr(base));
    if (mode != StampMode::authenticated || out.tlvs.empty())
        return true;
    // The HMAC TLV must come last and cover the TLVs before it.
    const StampTlv& last = out.tlvs.back();
    if (last.type != kTlvHmac || last.value.size() != kStampHmacSize)
        return false;
    const std::size_t covered = bytes.size() - base - 4 - kStampHmacSize;
    const std::string mac = stamp_hmac(key, tlv_hmac_text(bytes, bytes.substr(base, covered)));
    return same_mac(mac, last.value);
}

bool base_hmac_ok(std::string_view bytes, const StampKey& key) {
    const std::string mac = stamp_hmac(key, bytes.substr(0, kStampAuthCovered));
    return same_mac(mac, bytes.substr(kStampAuthCovered, kStampHmacSize));
}

} // namespace

std::uint64_t ntp_timestamp(WallTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + kNtpUnixOffset;
    const auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
    const std::uint64_t fraction = (rest << 32) / 1'000'000'000ull;
    return (secs << 32) | fraction;
}

WallTime wall_time_of_ntp(std::uint64_t ntp) {
    const std::int64_t secs = static_cast<std::int64_t>(ntp >> 32) - static_cast<std::int64_t>(kNtpUnixOffset);
    const std::uint64_t ns = ((ntp & 0xffffffffull) * 1'000'000'000ull) >> 32;
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(ns));
}

double ntp_difference(std::uint64_t a, std::uint64_t b) {
    // Two's complement difference: right across an era's wrap, for stamps within 68 years.
    const auto d = static_cast<std::int64_t>(a - b);
    return static_cast<double>(d) / 4294967296.0;
}

std::uint16_t ErrorEstimate::field() const {
    return static_cast<std::uint16_t>((synchronised ? 0x8000 : 0) | (ptp ? 0x4000 : 0) |
                                      (scale & 0x3f) << 8 | (multiplier == 0 ? 1 : multiplier));
}

ErrorEstimate ErrorEstimate::from_field(std::uint16_t v) {
    return {(v & 0x8000) != 0, (v & 0x4000) != 0, static_cast<std::uint8_t>((v >> 8) & 0x3f),
            static_cast<std::uint8_t>(v & 0xff)};
}

ErrorEstimate ErrorEstimate::covering(double seconds, bool synchronised) {
    ErrorEstimate e;
    e.synchronised = synchronised;
    // Multiplier * 2^(scale - 32) >= seconds with the smallest scale whose multiplier fits a byte.
    for (int scale = 0; scale < 64; ++scale) {
        const double unit = std::ldexp(1.0, scale - 32);
        const double m = std::ceil(seconds / unit);
        if (m <= 255.0) {
            e.scale = static_cast<std::uint8_t>(scale);
            e.multiplier = static_cast<std::uint8_t>(m < 1.0 ? 1.0 : m);
            return e;
        }
    }
    e.scale = 63;
    e.multiplier = 255;
    return e;
}

double ErrorEstimate::seconds() const {
    return multiplier * std::ldexp(1.0, scale - 32);
}

std::string ClassOfService::value() const {
    std::string v(4, '\0');
    v[0] = static_cast<char>((dscp1 & 0x3f) << 2 | (dscp2 & 0x3f) >> 4);
    v[1] = static_cast<char>((dscp2 & 0x0f) << 4 | (ecn & 0x03) << 2 | (rp & 0x03));
    return v;
}

std::optional<ClassOfService> ClassOfService::parse(std::string_view v) {
    if (v.size() != 4)
        return std::nullopt;
    ClassOfService c;
    c.dscp1 = byte_at(v, 0) >> 2;
    c.dscp2 = static_cast<std::uint8_t>((byte_at(v, 0) & 0x03) << 4 | byte_at(v, 1) >> 4);
    c.ecn = (byte_at(v, 1) >> 2) & 0x03;
    c.rp = byte_at(v, 1) & 0x03;
    return c;
}

StampTrailer parse_trailer(std::string_view bytes) {
    StampTrailer t;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4 || byte_at(bytes, at + 1) == 0) {
            t.tlvs.clear();
            t.opaque.assign(bytes);
            return t;
        }
        const std::size_t len = get16(bytes, at + 2);
        if (bytes.size() - at - 4 < len) {
            t.tlvs.clear();
            t.opaque.assign(bytes);
            return t;
        }
        t.tlvs.push_back({byte_at(bytes, at), byte_at(bytes, at + 1), std::string(bytes.substr(at + 4, len))});
        at += 4 + len;
    }
    return t;
}

std::string encode_trailer(const StampTrailer& t) {
    std::string out;
    append_trailer(out, t, StampMode::unauthenticated, {});
    return out;
}

std::string encode_sender(const SenderPacket& p, StampMode mode, const StampKey& key) {
    const SenderLayout& L = mode == StampMode::authenticated ? kSenderAuth : kSenderPlain;
    std::string out(L.size, '\0');
    put32(out, L.seq, p.seq);
    put64(out, L.timestamp, p.timestamp);
    put16(out, L.error, p.error_estimate);
    put16(out, L.ssid, p.ssid);
    if (mode == StampMode::authenticated) {
        const std::string mac = stamp_hmac(key, std::string_view(out).substr(0, kStampAuthCovered));
        out.replace(kStampAuthCovered, kStampHmacSize, mac);
    }
    append_trailer(out, p.trailer, mode, key);
    return out;
}

std::string encode_reflector(const ReflectorPacket& p, StampMode mode, const StampKey& key) {
    const ReflectorLayout& L = mode == StampMode::authenticated ? kReflectorAuth : kReflectorPlain;
    std::string out(L.size, '\0');
    put32(out, L.seq, p.seq);
    put64(out, L.timestamp, p.timestamp);
    put16(out, L.error, p.error_estimate);
    put16(out, L.ssid, p.ssid);
    put64(out, L.receive, p.receive_timestamp);
    put32(out, L.sender_seq, p.sender_seq);
    put64(out, L.sender_timestamp, p.sender_timestamp);
    put16(out, L.sender_error, p.sender_error_estimate);
    out[L.sender_ttl] = static_cast<char>(p.sender_ttl);
    if (mode == StampMode::authenticated) {
        const std::string mac = stamp_hmac(key, std::string_view(out).substr(0, kStampAuthCovered));
        out.replace(kStampAuthCovered, kStampHmacSize, mac);
    }
    append_trailer(out, p.trailer, mode, key);
    return out;
}

SenderParse parse_sender(std::string_view bytes, StampMode mode, const StampKey& key) {
    SenderParse r;
    const SenderLayout& L = mode == StampMode::authenticated ? kSenderAuth : kSenderPlain;
    if (bytes.size() < L.size)
        return r;
    if (mode == StampMode::authenticated && !base_hmac_ok(bytes, key)) {
        r.status = StampParse::bad_hmac;
        return r;
    }
    r.status = StampParse::ok;
    r.packet.seq = get32(bytes, L.seq);
    r.packet.timestamp = get64(bytes, L.timestamp);
    r.packet.error_estimate = get16(bytes, L.error);
    r.packet.ssid = get16(bytes, L.ssid);
    r.tlv_hmac_ok = read_trailer(bytes, L.size, mode, key, r.packet.trailer);
    return r;
}

ReflectorParse parse_reflector(std::string_view bytes, StampMode mode, const StampKey& key) {
    ReflectorParse r;
    const ReflectorLayout& L = mode == StampMode::authenticated ? kReflectorAuth : kReflectorPlain;
    if (bytes.size() < L.size)
        return r;
    if (mode == StampMode::authenticated && !base_hmac_ok(bytes, key)) {
        r.status = StampParse::bad_hmac;
        return r;
    }
    r.status = StampParse::ok;
    auto& p = r.packet;
    p.seq = get32(bytes, L.seq);
    p.timestamp = get64(bytes, L.timestamp);
    p.error_estimate = get16(bytes, L.error);
    p.ssid = get16(bytes, L.ssid);
    p.receive_timestamp = get64(bytes, L.receive);
    p.sender_seq = get32(bytes, L.sender_seq);
    p.sender_timestamp = get64(bytes, L.sender_timestamp);
    p.sender_error_estimate = get16(bytes, L.sender_error);
    p.sender_ttl = byte_at(bytes, L.sender_ttl);
    r.tlv_hmac_ok = read_trailer(bytes, L.size, mode, key, p.trailer);
    return r;
}

std::string stamp_hmac(const StampKey& key, std::string_view data) {
    return hmac_sha256(key, data).substr(0, kStampHmacSize);
}

std::optional<StampKey> parse_stamp_key(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        digits += c;
    }
    if (digits.size() < 32 || digits.size() > 128 || digits.size() % 2 != 0)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    StampKey key;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        key += static_cast<char>(hi << 4 | lo);
    }
    return key;
}

} // namespace corvane
