// netsh's interface and address listings and route print, as the Windows dialect reads them.
#include "net_listing_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const fuzz::ListingInput in = fuzz::split_listing_input(fuzz::text_of(data, size));
    const NetDialect& d = windows_net_dialect();
    fuzz::check_listing_rules(d, in);

    for (const auto& entry : d.parse_interfaces(in.listing))
        FUZZ_CHECK(entry.name == strip(entry.name));

    // The route that route print shows after an add is found again, whatever stands around it.
    if (is_ipv4_literal(in.ip) && is_ipv4_literal(in.gateway)) {
        const std::string line = "  " + in.ip + "  255.255.255.255  " + in.gateway + "  25  " +
                                 std::to_string(in.if_index);
        FUZZ_CHECK(d.routes_contain(std::string(in.listing) + "\r\n" + line + "\r\n", in.ip, in.gateway,
                                    in.if_index, in.if_name));
    }
    return 0;
}
