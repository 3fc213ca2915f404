#include "core/enrichment/whois_lookup.h"

#include "core/enrichment/whois_cymru.h"
#include "core/platform/ip_address.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"

namespace corvane {

namespace {

// Every record leaves the lookup here, on its way to the tables, labels, CSV cells, messages and
// terminals: what the services wrote cannot carry control sequences past this point.
WhoisInfo shown_safely(WhoisInfo info) {
    info.asn = replace_controls(info.asn);
    info.org = replace_controls(info.org);
    info.descr = replace_controls(info.descr);
    return info;
}

} // namespace

WhoisInfo whois_from_rdap(const RdapResult& r) {
    auto text = [](const std::optional<std::string>& v) { return v.value_or(std::string()); };
    WhoisInfo info;
    info.asn = text(r.asn);
    const std::string description = text(r.asn_description);
    const std::string name = r.network ? text(r.network->name) : std::string();
    info.org = !name.empty() ? name : description;
    info.descr = !description.empty() ? description : info.org;
    return info;
}

WhoisInfo try_whois(const std::string& ip, const RdapStep& rdap, const BulkStep& bulk) {
    // No public service knows a private or reserved address: it is not sent out, and its record
    // is found empty at once.
    if (const auto a = IpAddress::parse(ip); a && a->is_local_use())
        return WhoisInfo{};
    std::optional<RdapResult> r;
    try {
        r = rdap(ip, ASN_METHODS);
    } catch (...) {
        r.reset(); // any failure of the RDAP step sends us to the bulk service
    }
    if (r) {
        WhoisInfo info = whois_from_rdap(*r);
        if (!info.asn.empty() || !info.org.empty())
            return shown_safely(std::move(info));
    }
    std::optional<WhoisInfo> b;
    try {
        b = bulk(ip);
    } catch (...) {
        b.reset();
    }
    return shown_safely(b.value_or(WhoisInfo{}));
}

WhoisInfo try_whois(const std::string& ip) {
    const RdapClient client;
    return try_whois(
        ip, [&](const std::string& a, const std::vector<std::string>& m) { return client.lookup(a, m); },
        [](const std::string& a) { return whois_cymru(a); });
}

} // namespace corvane
