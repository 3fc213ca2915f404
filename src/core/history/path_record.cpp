#include "core/history/path_record.h"

#include <nlohmann/json.hpp>

namespace corvane {

std::string path_event_text(const PathRecord& path) {
    nlohmann::ordered_json j;
    j["network"] = path.network;
    j["source"] = path.source;
    j["hops"] = nlohmann::ordered_json::array();
    for (const PathHop& h : path.hops)
        j["hops"].push_back({{"hop", h.hop}, {"ip", h.ip}, {"name", h.name}, {"asn", h.asn}, {"org", h.org}});
    // Bytes that are not UTF-8 (a name from the network) are replaced, never a failure.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<PathRecord> parse_path_event(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("hops") || !j["hops"].is_array())
        return std::nullopt;
    auto str = [](const nlohmann::json& o, const char* k) {
        return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
    };
    PathRecord p;
    p.network = str(j, "network");
    p.source = str(j, "source");
    for (const auto& h : j["hops"]) {
        if (!h.is_object() || !h.contains("hop") || !h["hop"].is_number_integer())
            return std::nullopt;
        p.hops.push_back({h["hop"].get<int>(), str(h, "ip"), str(h, "name"), str(h, "asn"), str(h, "org")});
    }
    return p;
}

} // namespace corvane
