// Our RDAP client: the AS number and AS description of an IPv4 address, found by the first of
// the named methods that answers ("dns": origin TXT records; "whois": the bulk whois exchange;
// "http": an HTTP origin-AS service), and the network name from the RDAP service
// ({RDAP base}/ip/{address}, redirects to the registry followed, https verified).
// Every step has a short time-out and the whole lookup is bounded by `bound_seconds`.
// Thread-safe: a client holds only its configuration; every call opens its own connections.
#pragma once

#include "core/enrichment/asn_endpoints.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline const std::vector<std::string> ASN_METHODS = {"dns", "whois", "http"};

struct RdapNetwork {
    std::optional<std::string> name;
};

// The client's answer. Fields that no source gave stay absent.
struct RdapResult {
    std::optional<std::string> asn;
    std::optional<std::string> asn_description;
    std::optional<RdapNetwork> network;
};

struct AsnOrigin {
    std::string asn;
    std::string description; // empty when the source had none
};

class RdapClient {
public:
    explicit RdapClient(AsnEndpoints endpoints = asn_endpoints_from_env()) : endpoints(std::move(endpoints)) {}

    AsnEndpoints endpoints;
    double bound_seconds = 10.0;

    // Absent when the address is not an address literal of either family, when this build has no HTTP client, or
    // when neither an AS number nor an RDAP record was found. Unknown method names are skipped.
    std::optional<RdapResult> lookup(const std::string& address, const std::vector<std::string>& asn_methods) const;

    // The steps, each waiting at most `timeout` seconds.
    std::optional<AsnOrigin> asn_by_dns(const std::string& address, double timeout) const;
    std::optional<AsnOrigin> asn_by_whois(const std::string& address, double timeout) const;
    std::optional<AsnOrigin> asn_by_http(const std::string& address, double timeout) const;
    std::optional<RdapNetwork> rdap_network(const std::string& address, double timeout) const;
};

// Whether this build has the HTTP client that RDAP needs.
bool rdap_available();

// The JSON bodies of the HTTP sources (builds with the HTTP client only). Absent when the body is
// not a JSON object or lacks the member:
// the RDAP network record (its "name" when that is a string),
std::optional<RdapNetwork> rdap_network_from_json(std::string_view body);
// the origin-AS service's network info (the first of data.asns, all digits),
std::optional<std::string> asn_from_network_info(std::string_view body);
// and its AS overview (data.holder when that is a string).
std::optional<std::string> holder_from_as_overview(std::string_view body);

// "{d}.{c}.{b}.{a}.origin.asn.cymru.com" for the address a.b.c.d; for an IPv6 address its 32
// nibbles, the last first, then "origin6.asn.cymru.com".
std::string origin_txt_name(std::string_view address);
// The origin AS from "64500 64501 | 192.0.2.0/24 | ZZ | arin | 2000-01-01": the first number.
// Absent when the first field holds no AS number.
std::optional<std::string> origin_asn_from_txt(std::string_view txt);
// The AS name from "64500 | ZZ | arin | 2000-01-01 | EXAMPLE-NET, ZZ": the fifth field.
std::optional<std::string> as_name_from_txt(std::string_view txt);

} // namespace corvane
