// Voice-shaped stream profiles: how large each test packet is, how often one leaves, and which
// codec the E-model scores the result as. Pure values; thread-safe.
#pragma once

#include "core/analysis/voice_quality.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct StreamProfile {
    std::string name;  // "g711", "g729", "opus"
    std::string label; // "G.711"
    double interval_seconds = 0.02;
    // The voice payload a call would carry in each packet, and the UDP payload the stream sends:
    // the RTP packet's size (12 header bytes and the payload), never less than STAMP's own packet.
    std::size_t voice_payload = 160;
    std::size_t udp_payload = 172;
    CodecImpairment codec;
};

// The profiles by name (case-insensitive); none for an unknown name.
//   g711: 160 bytes every 20 ms, Ie 0, Bpl 25.1
//   g729: 20 bytes every 20 ms, Ie 11, Bpl 19 (its packets are STAMP's 44 bytes and TLVs, more
//         than the 32 an RTP packet would be)
//   opus: 80 bytes (32 kbit/s) every 20 ms, scored with G.711's values: the narrow-band E-model
//         has no figures for it
std::optional<StreamProfile> stream_profile(std::string_view name);

} // namespace corvane
