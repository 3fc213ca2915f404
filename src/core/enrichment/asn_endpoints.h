// Where the ASN lookup sends its questions: the RDAP service, the bulk whois service, the DNS
// server for origin TXT records and the HTTP origin service. Each has a public default and an
// environment variable that replaces it (tests point them at servers on loopback).
// Pure values; asn_endpoints_from_env() reads the environment and is safe from any thread as
// long as nothing changes the environment meanwhile.
#pragma once

#include <optional>
#include <string>

namespace corvane {

inline constexpr const char* DEFAULT_RDAP_URL = "https://rdap.arin.net/registry";
inline constexpr const char* DEFAULT_WHOIS_HOST = "whois.cymru.com";
inline constexpr int DEFAULT_WHOIS_PORT = 43;
inline constexpr const char* DEFAULT_ASN_HTTP_URL = "https://stat.ripe.net";

struct AsnEndpoints {
    std::string rdap_url = DEFAULT_RDAP_URL;     // CORVANE_RDAP_URL: base, "/ip/{address}" follows
    std::string whois_host = DEFAULT_WHOIS_HOST; // CORVANE_WHOIS_HOST
    int whois_port = DEFAULT_WHOIS_PORT;         // CORVANE_WHOIS_PORT
    std::optional<std::string> dns_server;       // CORVANE_DNS_SERVER "host:port"; none: system resolver
    std::string http_url = DEFAULT_ASN_HTTP_URL; // CORVANE_ASN_HTTP_URL: base of the origin-AS service
};

// The defaults with every variable that is set and not empty applied. A port that is not a
// number in 1-65535 keeps the default; trailing slashes of the URLs are dropped.
AsnEndpoints asn_endpoints_from_env();

} // namespace corvane
