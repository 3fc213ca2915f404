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
    // As an ICMPv6 socket hands it over (never with an IP header).
    if (const auto p = parse_icmp6_packet(data, size)) {
        const IcmpEvent& e = p->event;
        FUZZ_CHECK(size >= 8 && e.type == data[0] && e.code == data[1]);
        FUZZ_CHECK(e.source == 0 && e.quoted_dest == 0);
        FUZZ_CHECK(e.nonce.has_value() == e.sent_ns.has_value());
        if (e.kind == IcmpEvent::Kind::error) {
            FUZZ_CHECK(size >= 8 + 40 + 8 && e.type >= 1 && e.type <= 4);
            for (std::size_t i = 0; i < 16; ++i)
                FUZZ_CHECK(p->quoted_dest[i] == data[8 + 24 + i]);
        } else {
            FUZZ_CHECK(e.type == (e.kind == IcmpEvent::Kind::reply ? 129 : 128));
            FUZZ_CHECK(e.nonce.has_value() == (size >= 24));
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
        const auto req6 = icmp6_echo_request(id, seq, nonce, sent);
        const auto e6 = parse_icmp6_packet(req6.data(), req6.size());
        FUZZ_CHECK(e6 && e6->event.kind == IcmpEvent::Kind::request && e6->event.id == id);
        FUZZ_CHECK(e6->event.seq == seq && e6->event.nonce == nonce && e6->event.sent_ns == sent);
    }
    return 0;
}
