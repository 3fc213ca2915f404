// JSON bodies of the RDAP service and of the HTTP origin-AS service.
#include "fuzz_check.h"

#include "core/enrichment/rdap_client.h"
#include "core/platform/utf8.h"

#include <nlohmann/json.hpp>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using nlohmann::json;
    const auto body = fuzz::text_of(data, size);

    if (const auto network = rdap_network_from_json(body); network && network->name) {
        FUZZ_CHECK(utf8_is_valid(*network->name));
        const auto again = rdap_network_from_json(json{{"name", *network->name}}.dump());
        FUZZ_CHECK(again && again->name == network->name);
    }
    if (const auto asn = asn_from_network_info(body)) {
        FUZZ_CHECK(!asn->empty() && asn->find_first_not_of("0123456789") == std::string::npos);
        FUZZ_CHECK(asn_from_network_info(json{{"data", {{"asns", {*asn}}}}}.dump()) == asn);
    }
    if (const auto holder = holder_from_as_overview(body)) {
        FUZZ_CHECK(utf8_is_valid(*holder));
        FUZZ_CHECK(holder_from_as_overview(json{{"data", {{"holder", *holder}}}}.dump()) == holder);
    }
    return 0;
}
