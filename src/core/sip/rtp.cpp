#include "core/sip/rtp.h"

#include <cmath>

namespace corvane::sip {
namespace {

constexpr std::size_t MAX_TRACKED = 1 << 20; // sequence numbers tracked per stream (over 5 hours)

std::uint32_t be32(std::string_view b, std::size_t i) {
    return std::uint32_t(static_cast<unsigned char>(b[i])) << 24 | std::uint32_t(static_cast<unsigned char>(b[i + 1])) << 16 |
           std::uint32_t(static_cast<unsigned char>(b[i + 2])) << 8 | std::uint32_t(static_cast<unsigned char>(b[i + 3]));
}

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
}

} // namespace

std::optional<RtpPacket> parse_rtp(std::string_view b) {
    if (b.size() < 12)
        return std::nullopt;
    const auto b0 = static_cast<unsigned char>(b[0]);
    const auto b1 = static_cast<unsigned char>(b[1]);
    if ((b0 >> 6) != 2)
        return std::nullopt;
    const bool padding = b0 & 0x20;
    const bool extension = b0 & 0x10;
    const std::size_t csrc = b0 & 0x0F;
    std::size_t header = 12 + 4 * csrc;
    if (b.size() < header)
        return std::nullopt;
    if (extension) {
        if (b.size() < header + 4)
            return std::nullopt;
        const std::size_t words = std::size_t(static_cast<unsigned char>(b[header + 2])) << 8 |
                                  static_cast<unsigned char>(b[header + 3]);
        header += 4 + 4 * words;
        if (b.size() < header)
            return std::nullopt;
    }
    std::size_t pad = 0;
    if (padding) {
        pad = static_cast<unsigned char>(b.back());
        if (pad == 0 || header + pad > b.size())
            return std::nullopt;
    }
    RtpPacket p;
    p.marker = b1 & 0x80;
    p.payload_type = b1 & 0x7F;
    p.seq = static_cast<std::uint16_t>(std::uint16_t(static_cast<unsigned char>(b[2])) << 8 | static_cast<unsigned char>(b[3]));
    p.timestamp = be32(b, 4);
    p.ssrc = be32(b, 8);
    p.payload_bytes = b.size() - header - pad;
    return p;
}

std::string rtp_packet(const RtpPacket& h, std::size_t payload_bytes) {
    std::string out;
    out.reserve(12 + payload_bytes);
    out += static_cast<char>(0x80);
    out += static_cast<char>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
    out += static_cast<char>(h.seq >> 8);
    out += static_cast<char>(h.seq & 0xFF);
    put32(out, h.timestamp);
    put32(out, h.ssrc);
    const char silence = h.payload_type == 8 ? static_cast<char>(0xD5) : static_cast<char>(0xFF);
    out.append(payload_bytes, silence);
    return out;
}

void RtpReceiver::sent(std::uint16_t seq, double sent_ms) {
    // Our packets leave with consecutive sequence numbers.
    if (!first_sent_)
        first_sent_ = seq;
    if (sent_ms_.size() < MAX_TRACKED)
        sent_ms_.push_back(sent_ms);
}

void RtpReceiver::add(const RtpPacket& p, double arrival_ms) {
    if (ssrc_ && p.ssrc != *ssrc_)
        return;
    if (!ssrc_) {
        ssrc_ = p.ssrc;
        is_echo_ = echo_of_ && p.ssrc == *echo_of_ && first_sent_;
        max_seq_ = p.seq;
        base_ext_ = p.seq;
        max_ext_ = p.seq;
    }
    // The extended sequence number (RFC 3550 A.1): a wrap when the number falls far behind.
    std::int64_t ext;
    const auto delta = static_cast<std::uint16_t>(p.seq - max_seq_);
    if (delta < 0x8000) {
        if (p.seq < max_seq_)
            ++cycles_;
        max_seq_ = p.seq;
        ext = static_cast<std::int64_t>(cycles_) * 65536 + p.seq;
        max_ext_ = std::max(max_ext_, ext);
    } else {
        // Late or repeated: belongs before the highest one.
        ext = static_cast<std::int64_t>(cycles_) * 65536 + p.seq;
        if (ext > max_ext_)
            ext -= 65536;
    }

    std::int64_t index;
    if (is_echo_) {
        index = static_cast<std::uint16_t>(p.seq - *first_sent_);
        // Beyond one cycle of 65536 packets the echo is matched to the most recent cycle sent.
        while (index + 65536 < static_cast<std::int64_t>(sent_ms_.size()))
            index += 65536;
    } else {
        index = ext - base_ext_;
    }
    if (index < 0 || index >= static_cast<std::int64_t>(MAX_TRACKED) ||
        (is_echo_ && index >= static_cast<std::int64_t>(sent_ms_.size())))
        return;
    if (seen_.size() <= static_cast<std::size_t>(index))
        seen_.resize(static_cast<std::size_t>(index) + 1, false);
    if (seen_[static_cast<std::size_t>(index)])
        return; // a duplicate
    seen_[static_cast<std::size_t>(index)] = true;
    ++distinct_;

    if (is_echo_ && static_cast<std::size_t>(index) < sent_ms_.size()) {
        rtt_sum_ += arrival_ms - sent_ms_[index];
        ++rtt_count_;
    }
    // Interarrival jitter in timestamp units: J += (|D| - J) / 16.
    const double arrival_units = arrival_ms * RTP_CLOCK_HZ / 1000.0;
    const double transit = arrival_units - static_cast<double>(p.timestamp);
    if (last_transit_) {
        double d = transit - *last_transit_;
        // Timestamps wrap at 2^32.
        if (d > 2147483648.0)
            d -= 4294967296.0;
        else if (d < -2147483648.0)
            d += 4294967296.0;
        jitter_ += (std::fabs(d) - jitter_) / 16.0;
    }
    last_transit_ = transit;
}

MediaFigures RtpReceiver::figures() const {
    MediaFigures f;
    std::int64_t expected;
    if (is_echo_ || (echo_of_ && !ssrc_))
        expected = static_cast<std::int64_t>(sent_ms_.size());
    else
        expected = ssrc_ ? max_ext_ - base_ext_ + 1 : 0;
    f.expected = expected;
    f.received = std::min(distinct_, expected);
    f.loss_ratio = expected > 0 ? static_cast<double>(expected - f.received) / static_cast<double>(expected) : 0.0;
    f.jitter_ms = jitter_ * 1000.0 / RTP_CLOCK_HZ;
    if (rtt_count_ > 0)
        f.rtt_ms = rtt_sum_ / static_cast<double>(rtt_count_);
    // Runs of lost packets as a two-state chain: p = P(lost | received), q = P(received | lost),
    // burst ratio 1 / (p + q).
    std::int64_t from_received = 0, received_to_lost = 0, from_lost = 0, lost_to_received = 0;
    for (std::int64_t i = 0; i + 1 < expected; ++i) {
        const bool now = static_cast<std::size_t>(i) < seen_.size() && seen_[i];
        const bool next = static_cast<std::size_t>(i + 1) < seen_.size() && seen_[i + 1];
        if (now) {
            ++from_received;
            received_to_lost += !next;
        } else {
            ++from_lost;
            lost_to_received += next;
        }
    }
    if (from_lost > 0) {
        const double p = from_received > 0 ? static_cast<double>(received_to_lost) / from_received : 0.0;
        const double q = static_cast<double>(lost_to_received) / from_lost;
        if (p + q > 0)
            f.burst_ratio = 1.0 / (p + q);
    }
    return f;
}

} // namespace corvane::sip
