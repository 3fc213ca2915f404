// The TXT strings of the DNS origin lookup ("64500 | 192.0.2.0/24 | ZZ | arin | 2000-01-01" and
// "64500 | ZZ | arin | 2000-01-01 | EXAMPLE-NET, ZZ"), and the query name made from an address.
#include "fuzz_check.h"

#include "core/enrichment/rdap_client.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const auto text = fuzz::text_of(data, size);

    if (const auto asn = origin_asn_from_txt(text)) {
        FUZZ_CHECK(!asn->empty() && asn->size() <= 10);
        FUZZ_CHECK(asn->find_first_not_of("0123456789") == std::string::npos);
        FUZZ_CHECK(text.find(*asn) != std::string_view::npos);
    }
    if (const auto name = as_name_from_txt(text)) {
        FUZZ_CHECK(*name == strip(*name));
        FUZZ_CHECK(name->find('|') == std::string::npos);
    }

    // The query name of an address: its octets in reverse order under origin.asn.cymru.com.
    const std::string address(text.substr(0, 15));
    if (is_ipv4_literal(address)) {
        const std::string qname = origin_txt_name(address);
        const std::string suffix = ".origin.asn.cymru.com";
        FUZZ_CHECK(qname.size() == address.size() + suffix.size());
        FUZZ_CHECK(qname.compare(qname.size() - suffix.size(), suffix.size(), suffix) == 0);
        FUZZ_CHECK(origin_txt_name(qname.substr(0, address.size())) == address + suffix);
    }
    return 0;
}
