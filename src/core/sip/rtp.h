// RTP (RFC 3550) for a test call's media: the packets we send, the packets we read back, and the
// receiver's figures: loss, interarrival jitter (§6.4.1, A.8), the round trip of echoed packets
// and how losses come (the burst ratio the E-model takes). Pure; a RtpReceiver belongs to one
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sip {

inline constexpr int RTP_CLOCK_HZ = 8000;         // G.711
inline constexpr int RTP_PAYLOAD_BYTES = 160;     // 20 ms at 8000 Hz, one byte a sample
inline constexpr int RTP_PACKET_MS = 20;

struct RtpPacket {
    int payload_type = 0;
    bool marker = false;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::size_t payload_bytes = 0;
};

// A packet's header: version 2, its CSRC list, header extension and padding within the bytes.
// None for anything shorter or inconsistent.
std::optional<RtpPacket> parse_rtp(std::string_view bytes);

// Version 2, no padding, extension or CSRC; `payload_bytes` bytes of G.711 silence (0xFF for PCMU,
// 0xD5 for PCMA).
std::string rtp_packet(const RtpPacket& header, std::size_t payload_bytes);

// What came back of one stream.
struct MediaFigures {
    std::int64_t expected = 0;  // packets that should have arrived
    std::int64_t received = 0;  // distinct packets that did (duplicates not counted)
    double loss_ratio = 0.0;    // 0-1
    double jitter_ms = 0.0;     // RFC 3550 interarrival jitter at the end of the stream
    std::optional<double> rtt_ms; // mean round trip of echoed packets, when they were ours
    double burst_ratio = 1.0;   // 1 random, more in bursts (from runs of lost packets)
};

// Counts one source's packets as they arrive. With `echo_of` set, packets carrying that SSRC are
// our own coming back: expected is then the number we sent, and each one's round trip is its
// arrival less the time we sent its sequence number.
class RtpReceiver {
public:
    explicit RtpReceiver(std::optional<std::uint32_t> echo_of = std::nullopt) : echo_of_(echo_of) {}

    // A packet that arrived at `arrival_ms` (a monotonic clock in milliseconds). Packets of
    // another SSRC than the first counted one are ignored.
    void add(const RtpPacket& p, double arrival_ms);
    // For echoes: our next packet, `seq` (one more than the last), left at `sent_ms`; call before
    // it can come back.
    void sent(std::uint16_t seq, double sent_ms);

    MediaFigures figures() const;

private:
    std::optional<std::uint32_t> echo_of_;
    std::optional<std::uint32_t> ssrc_;
    // Our sends, in order, and what came back of them.
    std::optional<std::uint16_t> first_sent_;
    std::vector<double> sent_ms_;
    // Own stream of the far end: extended sequence numbers relative to the first.
    std::int64_t base_ext_ = 0;
    std::int64_t max_ext_ = -1;
    std::uint32_t cycles_ = 0;
    std::uint16_t max_seq_ = 0;
    std::vector<bool> seen_; // index: extended sequence number less the base
    std::int64_t distinct_ = 0;
    // Jitter (A.8), in timestamp units.
    std::optional<double> last_transit_;
    double jitter_ = 0.0;
    double rtt_sum_ = 0.0;
    std::int64_t rtt_count_ = 0;
    bool is_echo_ = false;
};

} // namespace corvane::sip
