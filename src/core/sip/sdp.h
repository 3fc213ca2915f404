// SDP (RFC 4566) for a test call: the offer we send (audio, G.711) and the answer we read (the
// far end's media address, port and chosen format). Pure functions; thread-safe. The answer is
// outside input: values are kept as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sip {

// A G.711 format: PCMU is static payload type 0, PCMA 8 (RFC 3551).
struct Codec {
    int payload_type = 0;
    std::string name; // "PCMU", "PCMA"
};
inline const Codec PCMU{0, "PCMU"};
inline const Codec PCMA{8, "PCMA"};

// The codecs of a --codec value: "g711" offers PCMU then PCMA, "pcmu" and "pcma" one each
// (any case); none for anything else.
std::optional<std::vector<Codec>> codecs_named(std::string_view name);

// The offer: v, o (session id and version), s, c (IN IP4, or IN IP6 for an IPv6 address), t 0 0, one m=audio line with the
// codecs' payload types, their rtpmap lines at 8000 Hz, ptime 20 and sendrecv; CR LF line ends.
std::string sdp_offer(const std::string& local_ip, int rtp_port, const std::vector<Codec>& codecs,
                      std::uint64_t session_id);

struct SdpAudio {
    std::string address;            // the connection address for the audio (media or session level)
    int port = 0;                   // 0: the stream was refused
    std::vector<int> payload_types; // in the order of the m= line
};

// The first audio stream of an SDP body with its connection address, or none when the body has
// no m=audio line with a port and an RTP profile, or no IPv4 or IPv6 connection address for it.
std::optional<SdpAudio> parse_sdp_audio(std::string_view body);

} // namespace corvane::sip
