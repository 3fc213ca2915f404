#include "core/enrichment/asn_endpoints.h"

#include <charconv>
#include <cstdlib>

namespace corvane {
namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

} // namespace

AsnEndpoints asn_endpoints_from_env() {
    AsnEndpoints e;
    if (auto v = env_value("CORVANE_RDAP_URL"))
        e.rdap_url = *v;
    e.rdap_url = without_trailing_slashes(e.rdap_url);
    if (auto v = env_value("CORVANE_WHOIS_HOST"))
        e.whois_host = *v;
    if (auto v = env_value("CORVANE_WHOIS_PORT")) {
        int port = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
        if (ec == std::errc() && end == v->data() + v->size() && port >= 1 && port <= 65535)
            e.whois_port = port;
    }
    e.dns_server = env_value("CORVANE_DNS_SERVER");
    if (auto v = env_value("CORVANE_ASN_HTTP_URL"))
        e.http_url = *v;
    e.http_url = without_trailing_slashes(e.http_url);
    return e;
}

} // namespace corvane
