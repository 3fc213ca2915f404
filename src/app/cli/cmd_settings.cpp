// corvane-cli settings path|show|set KEY VALUE: the settings file without the settings dialog.
#include "cli.h"

#include "core/netconfig/net_dialect.h"
#include "core/notify/webhook.h"
#include "core/probing/address.h"
#include "core/settings/app_settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <optional>

namespace corvane::cli {
namespace {

// Every key with its value as loaded, the default where the file has none, in the file's layout
// (the twelve keys, then the others) with LF line ends and a final one, for a terminal or a script.
// The file itself keeps only the keys after the twelve that are not at their default.
std::string shown(const AppSettings& s) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const char* k : AppSettings::keys())
        fields.emplace_back(k, *s.field(k));
    for (const char* k : AppSettings::extra_keys())
        fields.emplace_back(k, *s.field(k));
    std::string out = "{\n";
    for (std::size_t i = 0; i < fields.size(); ++i)
        out += "  " + nlohmann::json(fields[i].first).dump(-1, ' ', true) + ": " +
               nlohmann::json(fields[i].second).dump(-1, ' ', true) + (i + 1 < fields.size() ? ",\n" : "\n");
    return out + "}\n";
}

// Refuses a value that the key cannot work with, naming the key. Empty addresses and netmasks
// stay allowed: they mean "not configured" and "not given".
void check_value(const std::string& key, const std::string& value) {
    const auto is = [&key](std::initializer_list<const char*> keys) {
        return std::any_of(keys.begin(), keys.end(), [&key](const char* k) { return key == k; });
    };
    if (is({"voice_local_ip", "voice_gateway", "internet_local_ip", "internet_gateway"}) && !value.empty() &&
        !is_ipv4_literal(value))
        throw BadValue(key + " takes an IPv4 address such as 192.0.2.10, or nothing, not '" + value + "'");
    if (is({"voice_netmask", "internet_netmask"}) && !value.empty() && !netmask_prefix_length(value))
        throw BadValue(key +
                       " takes a netmask such as 255.255.255.0 (its ones unbroken from the left), or "
                       "nothing, not '" +
                       value + "'");
    if (key == "webhook_headers_json")
        if (const auto error = header_members(value).error)
            throw BadValue(key +
                           " takes a JSON object such as {\"Content-Type\":\"application/json\"}: " + *error);
    if (key == "csv_log_path" && value.empty())
        throw BadValue(key + " takes the path of the log file, not nothing");
}

// The settings file as read, its problem (if any) reported on standard error.
SettingsRead loaded(const std::string& path) {
    SettingsRead read = read_settings(path);
    if (read.problem)
        std::cerr << *read.problem << "\n";
    return read;
}

int cmd_settings(const std::vector<std::string>& all) {
    // --file FILE: another settings file than the user's, such as a service's.
    std::vector<std::string> args = all;
    std::optional<std::string> file;
    if (args.size() >= 2 && args[0] == "--file") {
        file = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const std::string path = file ? *file : CONFIG_PATH();
    if (args.empty())
        throw UsageError("expects path, show or set");
    const std::string& what = args[0];
    if (what == "path" && args.size() == 1) {
        std::cout << path << "\n";
        return 0;
    }
    if (what == "show" && args.size() == 1) {
        std::cout << shown(loaded(path).settings) << std::flush;
        return 0;
    }
    if (what == "set" && args.size() == 3) {
        SettingsRead read = read_settings(path);
        if (read.refused) {
            std::cerr << save_failed_text(read.error) << "\n";
            return 1;
        }
        if (read.problem)
            std::cerr << *read.problem << "\n";
        AppSettings s = std::move(read.settings);
        std::string* field = s.field(args[1]);
        if (!field) {
            std::string keys;
            for (const char* k : AppSettings::keys())
                keys += std::string(keys.empty() ? "" : ", ") + k;
            for (const char* k : AppSettings::extra_keys())
                keys += std::string(", ") + k;
            throw UsageError("unknown key '" + args[1] + "'; the keys are " + keys);
        }
        if (auto bad = AppSettings::extra_value_error(args[1], args[2]))
            throw UsageError(*bad);
        check_value(args[1], args[2]);
        *field = args[2];
        // "system" set here is a choice too: it stays in the file and keeps monitor off its default.
        if (args[1] == PROBE_ENGINE_KEY)
            s.probe_engine_named = true;
        if (auto error = file ? std::nullopt : create_user_folder()) {
            std::cerr << save_failed_text(*error) << "\n";
            return 1;
        }
        if (auto error = save_settings(s, path, [](const std::string& line) { std::cerr << line << "\n"; })) {
            std::cerr << save_failed_text(*error) << "\n";
            return 1;
        }
        return 0;
    }
    throw UsageError("expects path, show or set KEY VALUE");
}

const Registration reg{
    {"settings", "[--file FILE] path | show | set KEY VALUE",
     "Print the settings file's path, print every setting as loaded (the default where the file has "
     "none), or "
     "change one of them and save. --file uses FILE instead of the user's settings file.",
     cmd_settings,
     "Options:\n"
     "  --file FILE   the settings file to read and write, before the action (default: the user's, as "
     "settings path prints)\n"
     "show prints every key with its value, the default where the file has none.\n"
     "Exit status: 0 done; 1 the file could not be saved; 2 bad arguments, an unknown key or a value the key "
     "does not take.\n"}};

} // namespace
} // namespace corvane::cli
