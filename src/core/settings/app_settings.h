// The persisted settings record and its JSON file in the per-user folder.
// AppSettings is a plain value; load_settings and save_settings touch only the file they are given.
// The record itself is not synchronised: a thread that is not the one changing it takes a copy
// under its owner's lock.
#pragma once

#include "core/settings/paths.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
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

// What reading the settings file gave.
struct SettingsRead {
    AppSettings settings;
    // The one line that reports a problem with the file, none when it was fine or missing:
    // "Settings load failed, using defaults: {e}", or the note on a probe_engine that names no engine.
    std::optional<std::string> problem;
    // The file exists but could not be used (unreadable, not UTF-8, a byte-order mark, not JSON,
    // not an object, a value that is not a string): `settings` holds the defaults.
    bool unreadable = false;
    // Why the file could not be used, without the words around it in `problem`.
    std::string error;
};

// Reads the settings file and says what went wrong, printing nothing. Missing file: defaults and
// no problem. A probe_engine that names no engine: "system", the rest as read, and a problem line.
SettingsRead read_settings(const std::string& path = CONFIG_PATH());

// read_settings, with its problem line on standard output.
AppSettings load_settings(const std::string& path = CONFIG_PATH());

// Receives the line that says where an unreadable settings file was kept.
using SettingsNote = std::function<void(const std::string& line)>;

// Replaces the settings file with the record's bytes (owner-only, atomically). None on success,
// else the error's description, for "Failed to save settings: {e}".
// A file there that could not be read is not lost: before it is replaced, its bytes are copied
// beside it to "{path}.bad-YYYYmmdd-HHMMSS" (local time; "-2", "-3"... when that name is taken),
// and after the replacement `note` receives "Kept the unreadable settings file as {copy}"
// (standard output without a `note`). A save that fails removes that copy again.
std::optional<std::string> save_settings(const AppSettings& s, const std::string& path = CONFIG_PATH(),
                                         const SettingsNote& note = {});

// The text that reports a failed save to the user.
std::string save_failed_text(const std::string& error);

} // namespace corvane
