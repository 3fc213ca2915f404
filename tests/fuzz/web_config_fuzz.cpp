// The web config of the metrics endpoint as --web.config.file reads it: any bytes give the
// settings or an error, never an exception or a hang, and settings read whole keep the file's
// rules (both TLS files or neither, versions in order, bcrypt costs within bounds, only the
// headers that may be set) and make a priority string that GnuTLS accepts.
#include "fuzz_check.h"

#include "app/metrics/web_config.h"

#include <gnutls/gnutls.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const WebConfigRead read = parse_web_config(fuzz::text_of(data, size), "/fuzz");
    if (!read.error.empty()) {
        FUZZ_CHECK(read.config == WebConfig{});
        return 0;
    }
    const WebConfig& c = read.config;
    FUZZ_CHECK(c.tls.cert_file.empty() == c.tls.key_file.empty());
    FUZZ_CHECK(c.tls.min_version <= c.tls.max_version);
    FUZZ_CHECK((c.tls.client_auth == ClientAuth::none) == c.tls.client_ca_file.empty());
    for (const auto& file : c.files())
        FUZZ_CHECK(!file.empty() && file.front() == '/');
    for (const auto& [user, hash] : c.users) {
        FUZZ_CHECK(!user.empty() && user.find(':') == std::string::npos);
        FUZZ_CHECK(hash.size() == 60 && bcrypt_cost(hash) >= 4 && bcrypt_cost(hash) <= MAX_BCRYPT_COST);
    }
    for (const auto& [name, value] : c.headers) {
        FUZZ_CHECK(name == "Strict-Transport-Security" || name == "X-Content-Type-Options" ||
                   name == "X-Frame-Options" || name == "X-XSS-Protection" ||
                   name == "Content-Security-Policy");
        for (char ch : value)
            FUZZ_CHECK(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
    }
    if (c.serves_tls()) {
        const std::string priorities = gnutls_priorities(c.tls);
        gnutls_priority_t cache = nullptr;
        const char* at = nullptr;
        FUZZ_CHECK(gnutls_priority_init(&cache, priorities.c_str(), &at) == GNUTLS_E_SUCCESS);
        gnutls_priority_deinit(cache);
    }
    // Read again, the same text gives the same settings.
    FUZZ_CHECK(parse_web_config(fuzz::text_of(data, size), "/fuzz").config == c);
    return 0;
}
