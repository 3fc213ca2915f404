// Address literals of both families: whatever parses prints a canonical text that parses back to
// the same address and prints the same again.
#include "fuzz_check.h"

#include "core/platform/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const auto text = fuzz::text_of(data, size);
    const auto a = IpAddress::parse(text);
    if (!a)
        return 0;
    const std::string canonical = a->text();
    const auto again = IpAddress::parse(canonical);
    FUZZ_CHECK(again && *again == *a && again->text() == canonical);
    FUZZ_CHECK(a->bytes().size() == (a->is_v4() ? 4u : 16u));
    FUZZ_CHECK(IpAddress::parse_bracketed(a->host_text()) == a);
    return 0;
}
