// A received ICMP error report, read as quoting IPv4 (with and without the report's own header)
// and IPv6.
#include "fuzz_check.h"

#include "core/probing/quoted_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const struct {
        IpFamily family;
        bool with_ip;
    } ways[] = {{IpFamily::v4, true}, {IpFamily::v4, false}, {IpFamily::v6, false}};
    for (const auto& way : ways) {
        const auto q = parse_icmp_quote(data, size, way.family, way.with_ip);
        if (!q)
            continue;
        const std::size_t icmp_at = way.with_ip ? (data[0] & 0x0fu) * 4u : 0;
        FUZZ_CHECK(icmp_at + 8 <= size);
        FUZZ_CHECK(q->type == data[icmp_at] && q->code == data[icmp_at + 1]);
        FUZZ_CHECK(q->reporter.has_value() == way.with_ip);
        const std::size_t header = way.family == IpFamily::v4 ? (data[icmp_at + 8] & 0x0fu) * 4u : 40;
        // The quote holds at least its IP header and never more than the report.
        FUZZ_CHECK(q->quoted_bytes >= header);
        FUZZ_CHECK(icmp_at + 8 + q->quoted_bytes <= size);
        FUZZ_CHECK(q->src_port.has_value() == q->dst_port.has_value());
        FUZZ_CHECK(!q->src_port || (q->protocol == 17 && q->quoted_bytes >= header + 8));
        FUZZ_CHECK(q->mpls.empty() || q->extensions);
        // Every label came out of the report's bytes: four bytes each.
        FUZZ_CHECK(q->mpls.size() * 4 <= size);
        for (const auto& l : q->mpls)
            FUZZ_CHECK(l.label < (1u << 20) && l.tc < 8);
        const MarkingSeen same = compare_marking(*q, q->traffic_class, q->ttl);
        FUZZ_CHECK(!same.dscp_changed && !same.ecn_changed && !same.ttl_or_checksum_only);
    }
    // Names and numbers of a DSCP read back as themselves.
    if (size >= 1) {
        const int dscp = data[0] & 63;
        const auto back = parse_dscp(dscp_name(dscp));
        FUZZ_CHECK(back && *back == dscp);
    }
    (void)parse_dscp(fuzz::text_of(data, size));
    return 0;
}
