// The webhook headers JSON from the settings, as alerts and "Test Webhook" read it.
#include "fuzz_check.h"

#include "core/notify/webhook.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string text(fuzz::text_of(data, size));
    const HeaderMembers members = header_members(text);
    if (members.error)
        FUZZ_CHECK(members.headers.empty());

    // The test sends the members as they are, or Content-Type alone for an empty object.
    const HeaderMembers test = webhook_test_headers(text);
    FUZZ_CHECK(test.error == members.error);
    if (!test.error)
        FUZZ_CHECK(test.headers == (members.headers.empty() ? std::vector<HttpHeader>(1, {"Content-Type", "application/json"})
                                                            : members.headers));

    // An alert sends the same values (one per name whatever its letter case) and always a
    // Content-Type.
    const auto alert = webhook_headers(text);
    FUZZ_CHECK(std::any_of(alert.begin(), alert.end(), [](const HttpHeader& h) { return h.first == "Content-Type"; }));
    for (const auto& header : alert) {
        const bool member = std::find(members.headers.begin(), members.headers.end(), header) != members.headers.end();
        const bool added = header == HttpHeader("Content-Type", "application/json");
        FUZZ_CHECK(member || added);
    }
    FUZZ_CHECK(alert.size() <= members.headers.size() + 1);
    return 0;
}
