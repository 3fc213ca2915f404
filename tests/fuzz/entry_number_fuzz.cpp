// The numbers typed into the window's entries: whole numbers, decimals and the SIP port list.
#include "fuzz_check.h"

#include "ui/entry_parse.h"

#include <climits>
#include <cmath>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const auto text = fuzz::text_of(data, size);

    const auto whole = parse_whole(text);
    if (whole) {
        FUZZ_CHECK(parse_whole(std::to_string(*whole)) == whole);
        // Every whole number is a decimal of the same value.
        FUZZ_CHECK(parse_decimal(text) == static_cast<double>(*whole));
    }
    if (const auto decimal = parse_decimal(text))
        FUZZ_CHECK(std::isfinite(*decimal));

    std::size_t pieces = 1;
    for (char c : text)
        pieces += c == ',';
    const auto ports = parse_port_list(text);
    FUZZ_CHECK(ports.size() <= pieces);
    for (int port : ports)
        FUZZ_CHECK(parse_whole(std::to_string(port)) == port);
    if (text.find(',') == std::string_view::npos) {
        const bool port = whole && *whole >= INT_MIN && *whole <= INT_MAX;
        FUZZ_CHECK(ports == (port ? std::vector<int>{static_cast<int>(*whole)} : std::vector<int>{}));
    }
    return 0;
}
