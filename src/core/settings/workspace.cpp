#include "core/settings/workspace.h"

#include "core/platform/clock.h"
#include "core/platform/file_replace.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

Json to_json(const WorkspaceTarget& t) {
    Json j;
    j["key"] = t.key;
    j["host"] = t.host;
    j["alert_hop"] = t.alert_hop ? Json(*t.alert_hop) : Json();
    j["threshold"] = t.threshold;
    j["window"] = t.window;
    j["interval"] = t.interval;
    j["hyst_n"] = t.hyst_n;
    j["hyst_k"] = t.hyst_k;
    j["cooldown"] = t.cooldown;
    j["network"] = t.network;
    if (t.family != "Auto")
        j["family"] = t.family;
    j["sip_enabled"] = t.sip_enabled;
    j["sip_server"] = t.sip_server;
    j["sip_ports"] = t.sip_ports;
    j["sip_proto"] = t.sip_proto;
    j["running"] = t.running;
    return j;
}

// Throws when a member is missing or of another type.
WorkspaceTarget from_json(const Json& j) {
    WorkspaceTarget t;
    t.key = j.at("key").get<std::string>();
    t.host = j.at("host").get<std::string>();
    if (!j.at("alert_hop").is_null())
        t.alert_hop = j.at("alert_hop").get<int>();
    t.threshold = j.at("threshold").get<double>();
    t.window = j.at("window").get<long long>();
    t.interval = j.at("interval").get<double>();
    t.hyst_n = j.at("hyst_n").get<long long>();
    t.hyst_k = j.at("hyst_k").get<long long>();
    t.cooldown = j.at("cooldown").get<long long>();
    t.network = j.at("network").get<std::string>();
    if (j.contains("family"))
        t.family = j.at("family").get<std::string>();
    t.sip_enabled = j.at("sip_enabled").get<bool>();
    t.sip_server = j.at("sip_server").get<std::string>();
    t.sip_ports = j.at("sip_ports").get<std::vector<int>>();
    t.sip_proto = j.at("sip_proto").get<std::string>();
    t.running = j.at("running").get<bool>();
    if (t.host.empty() || t.key.empty())
        throw std::invalid_argument("a target without a host");
    return t;
}

std::string compact_now() {
    const std::tm t = local_tm(std::chrono::system_clock::now());
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &t);
    return text;
}

} // namespace

std::string workspace_text(const std::vector<WorkspaceTarget>& targets) {
    Json doc;
    doc["version"] = 1;
    doc["targets"] = Json::array();
    for (const WorkspaceTarget& t : targets)
        doc["targets"].push_back(to_json(t));
    return doc.dump(2) + "\n";
}

WorkspaceRead read_workspace(const std::string& path) {
    WorkspaceRead read;
    const auto file = native_path(path);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec)
        return read;
    std::string why;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot be opened");
        std::ostringstream text;
        text << in.rdbuf();
        const Json doc = Json::parse(text.str());
        if (doc.at("version").get<int>() != 1)
            throw std::invalid_argument("a version this program does not know");
        for (const Json& t : doc.at("targets"))
            read.targets.push_back(from_json(t));
        return read;
    } catch (const std::exception& e) {
        why = e.what();
    }
    read.targets.clear();
    std::string aside = path + ".unreadable-" + compact_now();
    for (int n = 2; std::filesystem::exists(native_path(aside), ec) && n < 100; ++n)
        aside = path + ".unreadable-" + compact_now() + "-" + std::to_string(n);
    std::filesystem::rename(file, native_path(aside), ec);
    if (ec) {
        read.writable = false;
        read.problem = "Workspace " + path + " could not be read (" + why + ") nor moved aside (" +
                       ec.message() + "); targets will not be saved";
    } else {
        read.problem =
            "Workspace " + path + " could not be read (" + why + "); kept as " + aside + ", starting empty";
    }
    return read;
}

std::optional<std::string> save_workspace(const std::string& path,
                                          const std::vector<WorkspaceTarget>& targets) {
    return replace_file(path, workspace_text(targets));
}

} // namespace corvane
