// corvane-cli asn ADDRESS: the full ASN lookup of one IPv4 address, as the hop table labels it.
#include "cli.h"

#include "core/enrichment/whois_lookup.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"

#include <iostream>

namespace corvane::cli {
namespace {

int cmd_asn(const std::vector<std::string>& raw) {
    Args args(raw, {});
    if (args.positional().size() != 1)
        throw UsageError("expects one ADDRESS");
    const std::string address = strip(args.positional()[0]);
    if (!is_ipv4_literal(address))
        throw UsageError("ADDRESS must be an IPv4 address such as 192.0.2.1");
    const WhoisInfo info = try_whois(address);
    std::cout << "asn: " << replace_controls(info.asn) << "\n"
              << "org: " << replace_controls(info.org) << "\n"
              << "descr: " << replace_controls(info.descr) << std::endl;
    return 0;
}

const Registration reg{
    {"asn", "ADDRESS", "Look up the AS number and organisation of ADDRESS (RDAP, then bulk whois).", cmd_asn,
     "The services: CORVANE_RDAP_URL, CORVANE_WHOIS_HOST, CORVANE_WHOIS_PORT, CORVANE_DNS_SERVER "
     "and CORVANE_ASN_HTTP_URL (the README gives their defaults).\n"
     "Exit status: 0 looked up (empty fields when nothing was found); 2 bad arguments.\n"}};

} // namespace
} // namespace corvane::cli
