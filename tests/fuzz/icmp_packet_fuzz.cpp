// A received ICMP packet, read as a raw socket delivers it (with its IP header) and as a datagram
// socket does (without).
#include "fuzz_check.h"

#include "core/platform/icmp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    for (bool with_ip : {true, false}) {
        const auto e = parse_icmp_packet(data, size, with_ip);
        if (!e)
            continue;
        const std::size_t icmp_at = with_ip ? (data[0] & 0x0fu) * 4u : 0;
        FUZZ_CHECK(icmp_at + 8 <= size);
        FUZZ_CHECK(e->type == data[icmp_at] && e->code == data[icmp_at + 1]);
        FUZZ_CHECK(e->nonce.has_value() == e->sent_ns.has_value());
        FUZZ_CHECK(with_ip || e->source == 0);
        if (e->kind == IcmpEvent::Kind::reply || e->kind == IcmpEvent::Kind::request) {
            FUZZ_CHECK(e->type == (e->kind == IcmpEvent::Kind::reply ? 0 : 8));
            FUZZ_CHECK(e->quoted_dest == 0);
            FUZZ_CHECK(e->nonce.has_value() == (size - icmp_at >= 24));
        } else {
            // The quote needs its own IP header and 8 bytes of the request.
            FUZZ_CHECK(size - icmp_at >= 8 + 20 + 8);
            FUZZ_CHECK(e->type != 0 && e->type != 8);
        }
    }
    // A request built from the input's first bytes reads back as it was built.
    if (size >= 20) {
        std::uint64_t nonce = 0, sent = 0;
        for (int i = 0; i < 8; ++i) {
            nonce = nonce << 8 | data[4 + i];
            sent = sent << 8 | data[12 + i];
        }
        const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
        const auto seq = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
        const auto req = icmp_echo_request(id, seq, nonce, sent);
        const auto e = parse_icmp_packet(req.data(), req.size(), false);
        FUZZ_CHECK(e && e->kind == IcmpEvent::Kind::request && e->id == id && e->seq == seq);
        FUZZ_CHECK(e->nonce == nonce && e->sent_ns == sent);
    }
    return 0;
}
