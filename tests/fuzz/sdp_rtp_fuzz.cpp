// A far end's SDP answer and the RTP packets that come back during a test call.
#include "fuzz_check.h"

#include "core/sip/rtp.h"
#include "core/sip/sdp.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::sip;
    const std::string_view text = corvane::fuzz::text_of(data, size);
    if (const auto a = parse_sdp_audio(text)) {
        FUZZ_CHECK(a->port >= 0 && a->port <= 65535);
        FUZZ_CHECK(!a->address.empty());
        for (int pt : a->payload_types)
            FUZZ_CHECK(pt >= 0 && pt <= 127);
    }
    // The input as a run of packets of 12 to 43 bytes each, arriving 20 ms apart.
    RtpReceiver rx(0x01020304u);
    for (int i = 0; i < 8; ++i)
        rx.sent(static_cast<std::uint16_t>(i), i * 20.0);
    std::size_t pos = 0;
    double t = 0;
    while (pos < text.size()) {
        const std::size_t n = std::min<std::size_t>(12 + static_cast<unsigned char>(text[pos]) % 32, text.size() - pos);
        if (const auto p = parse_rtp(text.substr(pos, n))) {
            FUZZ_CHECK(p->payload_bytes + 12 <= n);
            rx.add(*p, t);
        }
        pos += n;
        t += 20.0;
    }
    const MediaFigures f = rx.figures();
    FUZZ_CHECK(f.received >= 0 && f.received <= f.expected);
    FUZZ_CHECK(f.loss_ratio >= 0.0 && f.loss_ratio <= 1.0);
    FUZZ_CHECK(f.jitter_ms >= 0.0);
    FUZZ_CHECK(f.burst_ratio > 0.0);
    return 0;
}
