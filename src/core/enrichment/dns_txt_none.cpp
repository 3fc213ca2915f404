// Builds without c-ares: the DNS method of the ASN lookup yields nothing.
#include "core/enrichment/dns_txt.h"

namespace corvane {

std::optional<std::vector<std::string>> dns_txt(const std::string&, const std::optional<std::string>&, double) {
    return std::nullopt;
}

bool dns_txt_available() { return false; }

} // namespace corvane
