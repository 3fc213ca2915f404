// ip's link, address and route listings, as the Linux dialect reads them, and dotted netmasks.
#include "net_listing_fuzz.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const fuzz::ListingInput in = fuzz::split_listing_input(fuzz::text_of(data, size));
    const NetDialect& d = linux_net_dialect();
    fuzz::check_listing_rules(d, in);

    for (const auto& entry : d.parse_interfaces(in.listing))
        FUZZ_CHECK(entry.name.find(':') == std::string::npos);

    // What ip prints after the dialect's own add is found again.
    // (an interface name is printable ASCII without blanks)
    const bool plain_name = !in.if_name.empty() && std::all_of(in.if_name.begin(), in.if_name.end(), [](char c) {
        return c > ' ' && c < 0x7f;
    });
    if (is_ipv4_literal(in.ip) && is_ipv4_literal(in.gateway) && plain_name) {
        const std::string route = in.ip + " via " + in.gateway + " dev " + in.if_name + " proto static";
        FUZZ_CHECK(d.routes_contain(std::string(in.listing) + "\n" + route + "\n", in.ip, in.gateway, in.if_index,
                                    in.if_name));
        const std::string addr = "2: " + in.if_name + "    inet " + in.ip + "/24 scope global " + in.if_name;
        FUZZ_CHECK(d.addresses_contain(std::string(in.listing) + "\n" + addr + "\n", in.ip));
    }

    // A netmask is a prefix length 0-32, and the mask of that length reads back the same.
    if (const auto prefix = netmask_prefix_length(in.mask)) {
        FUZZ_CHECK(*prefix >= 0 && *prefix <= 32);
        const std::uint32_t bits = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
        const std::string mask = std::to_string(bits >> 24) + "." + std::to_string((bits >> 16) & 255) + "." +
                                 std::to_string((bits >> 8) & 255) + "." + std::to_string(bits & 255);
        FUZZ_CHECK(netmask_prefix_length(mask) == prefix);
    }
    return 0;
}
