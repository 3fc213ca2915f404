#include "core/enrichment/rdap_client.h"

#include "core/enrichment/dns_txt.h"
#include "core/enrichment/whois_cymru.h"
#include "core/platform/ip_address.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"

#include <algorithm>
#include <chrono>

namespace corvane {
namespace {

constexpr double DNS_QUERY_TIMEOUT = 2.0;
constexpr double HTTP_STEP_TIMEOUT = 4.0;
constexpr double RDAP_TIMEOUT = 5.0;

std::vector<std::string> bar_fields(std::string_view txt) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = txt.find('|', start);
        fields.push_back(strip(txt.substr(start, bar == std::string_view::npos ? bar : bar - start)));
        if (bar == std::string_view::npos)
            return fields;
        start = bar + 1;
    }
}

bool is_as_number(std::string_view s) {
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string origin_txt_name(std::string_view address) {
    if (const auto a = IpAddress::parse(address); a && a->is_v6()) {
        // Every nibble of the address, the last first, as in ip6.arpa.
        static constexpr char kHex[] = "0123456789abcdef";
        std::string name;
        const auto bytes = a->bytes();
        for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
            name += kHex[*it & 0x0f];
            name += '.';
            name += kHex[*it >> 4];
            name += '.';
        }
        return name + "origin6.asn.cymru.com";
    }
    std::vector<std::string_view> octets;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = address.find('.', start);
        octets.push_back(address.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    std::string name;
    for (auto it = octets.rbegin(); it != octets.rend(); ++it) {
        name.append(*it);
        name += '.';
    }
    return name + "origin.asn.cymru.com";
}

std::optional<std::string> origin_asn_from_txt(std::string_view txt) {
    const std::string first = bar_fields(txt).front();
    const std::string asn = first.substr(0, first.find(' '));
    if (!is_as_number(asn))
        return std::nullopt;
    return asn;
}

std::optional<std::string> as_name_from_txt(std::string_view txt) {
    const auto fields = bar_fields(txt);
    if (fields.size() < 5)
        return std::nullopt;
    return fields[4];
}

std::optional<AsnOrigin> RdapClient::asn_by_dns(const std::string& address, double timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto origin = dns_txt(origin_txt_name(address), endpoints.dns_server, std::min(timeout, DNS_QUERY_TIMEOUT));
    if (!origin)
        return std::nullopt;
    std::optional<std::string> asn;
    for (const auto& record : *origin)
        if ((asn = origin_asn_from_txt(record)))
            break;
    if (!asn)
        return std::nullopt;
    AsnOrigin out{*asn, {}};
    const double left = timeout - std::chrono::duration<double>(Clock::now() - start).count();
    if (left > 0)
        if (const auto as = dns_txt("AS" + *asn + ".asn.cymru.com", endpoints.dns_server,
                                    std::min(left, DNS_QUERY_TIMEOUT)))
            for (const auto& record : *as)
                if (const auto name = as_name_from_txt(record)) {
                    out.description = *name;
                    break;
                }
    return out;
}

std::optional<AsnOrigin> RdapClient::asn_by_whois(const std::string& address, double timeout) const {
    const auto bytes = whois_exchange(endpoints.whois_host, endpoints.whois_port, address,
                                      std::min(timeout, WHOIS_TIMEOUT));
    if (!bytes)
        return std::nullopt;
    const auto info = parse_whois_reply(*bytes);
    if (!info || !is_as_number(info->asn))
        return std::nullopt; // "NA" or nothing: the service does not know the address
    return AsnOrigin{info->asn, info->org};
}

std::optional<RdapResult> RdapClient::lookup(const std::string& address,
                                             const std::vector<std::string>& asn_methods) const {
    if (!rdap_available() || !is_ip_literal(address))
        return std::nullopt;
    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound_seconds));
    auto left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };

    std::optional<AsnOrigin> origin;
    for (const auto& method : asn_methods) {
        if (left() <= 0)
            break;
        if (method == "dns")
            origin = asn_by_dns(address, left());
        else if (method == "whois")
            origin = asn_by_whois(address, left());
        else if (method == "http")
            origin = asn_by_http(address, std::min(left(), HTTP_STEP_TIMEOUT));
        if (origin)
            break;
    }
    std::optional<RdapNetwork> network;
    if (left() > 0)
        network = rdap_network(address, std::min(left(), RDAP_TIMEOUT));
    if (!origin && !network)
        return std::nullopt;

    RdapResult r;
    if (origin) {
        r.asn = origin->asn;
        if (!origin->description.empty())
            r.asn_description = origin->description;
    }
    r.network = std::move(network);
    return r;
}

} // namespace corvane
