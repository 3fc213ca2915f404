// Builds without libcurl: no RDAP and no HTTP origin service, so the lookup falls back to the
// bulk whois service.
#include "core/enrichment/rdap_client.h"

namespace corvane {

bool rdap_available() { return false; }

std::optional<AsnOrigin> RdapClient::asn_by_http(const std::string&, double) const { return std::nullopt; }

std::optional<RdapNetwork> RdapClient::rdap_network(const std::string&, double) const { return std::nullopt; }

} // namespace corvane
