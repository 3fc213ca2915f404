// Replies of the bulk whois service ("AS | address | prefix | country | registry | date | name").
#include "fuzz_check.h"

#include "core/enrichment/whois_cymru.h"
#include "core/platform/utf8.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const auto text = fuzz::text_of(data, size);

    if (const auto info = parse_whois_reply(text)) {
        for (const std::string* field : {&info->asn, &info->org, &info->descr}) {
            FUZZ_CHECK(utf8_is_valid(*field));
            FUZZ_CHECK(*field == strip(*field));
            FUZZ_CHECK(field->find_first_of("\r\n|") == std::string::npos);
        }
        FUZZ_CHECK(info->org == info->descr);
    }

    // Fields are stripped and hold no separator, so joining them again splits the same way.
    const std::string line = utf8_drop_invalid(text.substr(0, text.find_first_of("\r\n")));
    const auto fields = split_whois_fields(line);
    FUZZ_CHECK(!fields.empty());
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        FUZZ_CHECK(fields[i] == strip(fields[i]));
        FUZZ_CHECK(fields[i].find_first_of("|\t") == std::string::npos);
        joined += (i ? " | " : "") + fields[i];
    }
    FUZZ_CHECK(split_whois_fields(joined) == fields);
    return 0;
}
