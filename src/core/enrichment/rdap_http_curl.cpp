// The HTTP parts of the RDAP client: the RDAP network record and the HTTP origin-AS service
// (RIPEstat's network-info and as-overview data calls), both JSON over libcurl.
#include "core/enrichment/http_get.h"
#include "core/enrichment/rdap_client.h"
#include "core/probing/address.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace corvane {
namespace {

// The JSON object of a body; absent for a body that is not a JSON object.
std::optional<nlohmann::json> json_object(std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

// The body of a 200 reply; absent for any other reply.
std::optional<std::string> get_body(const std::string& url, double timeout) {
    auto reply = http_get(url, timeout);
    if (!reply || reply->status != 200)
        return std::nullopt;
    return std::move(reply->body);
}

// A JSON string as it is, a number in decimal; absent for anything else.
std::optional<std::string> text_of(const nlohmann::json& j) {
    if (j.is_string())
        return j.get<std::string>();
    if (j.is_number_unsigned())
        return std::to_string(j.get<std::uint64_t>());
    if (j.is_number_integer())
        return std::to_string(j.get<std::int64_t>());
    return std::nullopt;
}

} // namespace

bool rdap_available() { return true; }

std::optional<RdapNetwork> rdap_network_from_json(std::string_view body) {
    const auto j = json_object(body);
    if (!j)
        return std::nullopt;
    RdapNetwork network;
    if (auto it = j->find("name"); it != j->end() && it->is_string())
        network.name = it->get<std::string>();
    return network;
}

std::optional<std::string> asn_from_network_info(std::string_view body) {
    const auto info = json_object(body);
    if (!info)
        return std::nullopt;
    const auto data = info->find("data");
    if (data == info->end() || !data->is_object())
        return std::nullopt;
    const auto asns = data->find("asns");
    if (asns == data->end() || !asns->is_array() || asns->empty())
        return std::nullopt;
    const auto asn = text_of(asns->front());
    if (!asn || asn->empty() || asn->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return asn;
}

std::optional<std::string> holder_from_as_overview(std::string_view body) {
    const auto overview = json_object(body);
    if (!overview)
        return std::nullopt;
    const auto d = overview->find("data");
    if (d != overview->end() && d->is_object())
        if (auto h = d->find("holder"); h != d->end() && h->is_string())
            return h->get<std::string>();
    return std::nullopt;
}

std::optional<RdapNetwork> RdapClient::rdap_network(const std::string& address, double timeout) const {
    if (!is_ip_literal(address))
        return std::nullopt;
    const auto body = get_body(endpoints.rdap_url + "/ip/" + address, timeout);
    return body ? rdap_network_from_json(*body) : std::nullopt;
}

std::optional<AsnOrigin> RdapClient::asn_by_http(const std::string& address, double timeout) const {
    if (!is_ip_literal(address))
        return std::nullopt;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto info = get_body(endpoints.http_url + "/data/network-info/data.json?resource=" + address, timeout);
    const auto asn = info ? asn_from_network_info(*info) : std::nullopt;
    if (!asn)
        return std::nullopt;

    AsnOrigin out{*asn, {}};
    const double left = timeout - std::chrono::duration<double>(Clock::now() - start).count();
    if (left > 0)
        if (const auto overview = get_body(endpoints.http_url + "/data/as-overview/data.json?resource=AS" + *asn, left))
            if (auto holder = holder_from_as_overview(*overview))
                out.description = std::move(*holder);
    return out;
}

} // namespace corvane
