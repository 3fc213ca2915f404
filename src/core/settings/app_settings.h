// The persisted settings record and its JSON file in the per-user folder.
// AppSettings is a plain value; load_settings and save_settings touch only the file they are given.
// The record itself is not synchronised: a thread that is not the one changing it takes a copy
// under its owner's lock.
#pragma once

#include "core/settings/paths.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The hop monitors' probe engines: the system's ping tool (the default) or ICMP echo of our own.
inline constexpr const char* PROBE_ENGINE_SYSTEM = "system";
inline constexpr const char* PROBE_ENGINE_NATIVE = "native";
inline constexpr const char* PROBE_ENGINE_KEY = "probe_engine";
bool is_probe_engine(std::string_view name);

struct AppSettings {
    std::string alarm_sound_path;
    std::string csv_log_path = DEFAULT_CSV();
    std::string webhook_url;
    std::string webhook_headers_json = R"({"Content-Type":"application/json"})";
    std::string voice_local_ip;
    std::string voice_netmask = "255.255.255.0";
    std::string voice_gateway;
    std::string voice_interface;
    std::string internet_local_ip;
    std::string internet_netmask = "255.255.255.0";
    std::string internet_gateway;
    std::string internet_interface;
    // Not one of the twelve: in the file only when it is not the default, after them, so that a
    // file of defaults keeps its bytes and older files load unchanged.
    std::string probe_engine = PROBE_ENGINE_SYSTEM;

    // The twelve keys in file order; each is also the field's name.
    static const std::array<const char*, 12>& keys();

    // The field stored under `key` (one of the twelve or probe_engine), or null.
    std::string* field(std::string_view key);
    const std::string* field(std::string_view key) const;

    // The twelve keys with their values, in file order, then probe_engine when not the default.
    nlohmann::ordered_json to_dict() const;

    // A record from a parsed JSON object: each key present takes its value unchanged, a missing key
    // keeps its default, other keys are ignored; a probe_engine that names no engine is "system".
    // Throws std::invalid_argument when `d` is not an
    // object or one of the twelve keys holds something other than a string.
    static AppSettings from_dict(const nlohmann::ordered_json& d);

    bool operator==(const AppSettings&) const = default;
};

// The file's bytes for a record: "{", one `  "key": "value"` line per field of to_dict(), "}", CR LF line
// ends, no line break after the brace, pure ASCII (every other character as \uXXXX escapes).
std::string settings_file_text(const AppSettings& s);

// Reads the settings file. Missing file: defaults, silently. Any other failure (unreadable, not
// UTF-8, a byte-order mark, not JSON, not an object): the line
// "Settings load failed, using defaults: {e}" on standard output, and defaults. A probe_engine
// that names no engine: one line on standard output, and "system".
AppSettings load_settings(const std::string& path = CONFIG_PATH());

// Replaces the settings file with the record's bytes (owner-only, atomically). None on success,
// else the error's description, for "Failed to save settings: {e}".
std::optional<std::string> save_settings(const AppSettings& s, const std::string& path = CONFIG_PATH());

// The text that reports a failed save to the user.
std::string save_failed_text(const std::string& error);

} // namespace corvane
