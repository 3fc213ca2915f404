// STAMP packets from the network: a parse of either end's packet re-encodes to as many bytes as
// came (MBZ fields written as zero) and that encoding reads back to the same packet; a trailer
// is TLVs or opaque, never both; and the reflector's answer to any datagram is never longer than
// the datagram.
#include "fuzz_check.h"

#include "core/stream/stamp_packet.h"
#include "core/stream/stamp_reflector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const StampKey key(32, '\x5a');
    for (const StampMode mode : {StampMode::unauthenticated, StampMode::authenticated}) {
        const StampKey& k = mode == StampMode::authenticated ? key : StampKey{};
        const SenderParse s = parse_sender(bytes, mode, k);
        if (s.status == StampParse::ok && mode == StampMode::unauthenticated) {
            const std::string again = encode_sender(s.packet, mode, k);
            FUZZ_CHECK(again.size() == bytes.size());
            FUZZ_CHECK(encode_sender(parse_sender(again, mode, k).packet, mode, k) == again);
        }
        const ReflectorParse r = parse_reflector(bytes, mode, k);
        if (r.status == StampParse::ok && mode == StampMode::unauthenticated) {
            const std::string again = encode_reflector(r.packet, mode, k);
            FUZZ_CHECK(again.size() == bytes.size());
            FUZZ_CHECK(encode_reflector(parse_reflector(again, mode, k).packet, mode, k) == again);
        }
        if (s.status == StampParse::ok) {
            const StampTrailer t = parse_trailer(std::string_view(bytes).substr(
                mode == StampMode::authenticated ? kStampAuthSize : kStampBaseSize));
            FUZZ_CHECK(t.tlvs.empty() || t.opaque.empty());
        }

        StampReflector reflector({mode, k, 4, 2, 300.0});
        Datagram d;
        d.bytes = bytes;
        d.from = {IpAddress::v4(0xC0000201), 862};
        d.tclass = size > 0 ? data[0] : 0;
        d.ttl = 64;
        if (auto reply = reflector.reflect(d, WallTime{}, ClockSync{})) {
            FUZZ_CHECK(reply->bytes.size() <= bytes.size());
            FUZZ_CHECK(parse_reflector(reply->bytes, mode, k).status == StampParse::ok);
        }
    }
    return 0;
}
