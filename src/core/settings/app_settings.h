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
#include <vector>

namespace corvane {

// The hop monitors' probe engines: the system's ping tool (the default) or ICMP echo of our own.
inline constexpr const char* PROBE_ENGINE_SYSTEM = "system";
inline constexpr const char* PROBE_ENGINE_NATIVE = "native";
inline constexpr const char* PROBE_ENGINE_KEY = "probe_engine";
bool is_probe_engine(std::string_view name);

// A switch of the record, kept as "on" or "off": a switch that is on by default is on unless it
// says "off", one that is off by default only when it says "on".
inline bool switch_on(std::string_view value, bool on_by_default) {
    return on_by_default ? value != "off" : value == "on";
}
// The text a switch is kept as.
inline const char* switch_text(bool on) { return on ? "on" : "off"; }

// A limit in milliseconds as alert_p95_ms and alert_jitter_ms hold it: digits with at most one
// decimal point ("250", "12.5", ".5"); none for an empty text or anything else.
std::optional<double> alert_limit_ms(std::string_view text);

// A MOS limit as alert_mos holds it: a number written as for alert_limit_ms(), from 1 to 4.5.
std::optional<double> alert_limit_mos(std::string_view text);

// How alert messages are laid out for the webhook: Slack's {"text": ...} (the default), a Teams
// Adaptive Card, Discord's {"content": ...}, or one plain JSON object.
inline constexpr const char* WEBHOOK_FORMAT_SLACK = "slack";
inline constexpr const char* WEBHOOK_FORMAT_TEAMS = "teams";
inline constexpr const char* WEBHOOK_FORMAT_DISCORD = "discord";
inline constexpr const char* WEBHOOK_FORMAT_JSON = "json";
// Mail transport security: STARTTLS on a plain connection, TLS from the first byte, or none.
inline constexpr const char* SMTP_SECURITY_STARTTLS = "starttls";
inline constexpr const char* SMTP_SECURITY_TLS = "tls";
inline constexpr const char* SMTP_SECURITY_NONE = "none";
// "on": an alert on a hop before the destination fires only when its loss carries on downstream.
inline constexpr const char* ALERT_CONFIRM_DOWNSTREAM_KEY = "alert_confirm_downstream";

// Seconds between re-traces of the window's running targets: whole seconds in decimal, "0" for
// none; by default every 300 s, as the command line's monitor does.
inline constexpr const char* RETRACE_INTERVAL_KEY = "retrace_interval_s";
inline constexpr const char* RETRACE_INTERVAL_OFF = "0";
inline constexpr const char* RETRACE_INTERVAL_DEFAULT = "300";
// The seconds a retrace_interval_s value stands for; none when it is not a whole number from 0
// to 604800 (a week).
std::optional<long long> retrace_seconds(std::string_view text);

// A network's IPv6 address as voice_local_ip6 and internet_local_ip6 hold it: an IPv6 address of
// global or unique-local scope, with its prefix length after a slash ("2001:db8:1::10/64"; 64
// when none is written).
struct Ipv6Local {
    std::string address; // canonical text
    int prefix = 64;
    bool operator==(const Ipv6Local&) const = default;
};
std::optional<Ipv6Local> ipv6_local(std::string_view text);
// Why `text` is no such address (the reason after "takes ..."), or none when it is one.
std::optional<std::string> ipv6_local_error(std::string_view text);
// A network's IPv6 gateway as voice_gateway6 and internet_gateway6 hold it: a unicast IPv6
// address, link-local ones included (the route names the network's interface); its canonical
// text, or none.
std::optional<std::string> ipv6_gateway(std::string_view text);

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
    // Whether probe_engine was named (in the file, the settings dialog or `settings set`), even as
    // "system": a named engine is kept in the file and wins over the command line's own default.
    bool probe_engine_named = false;
    // Notifications, written on the same terms as probe_engine.
    std::string webhook_format = WEBHOOK_FORMAT_SLACK;
    std::string notify_resolved = "on";    // "on" or "off": a message when an alerted problem is over
    std::string notify_reminder_min = "0"; // minutes between reminders while a problem lasts; 0: none
    std::string smtp_server;               // empty: no e-mail
    std::string smtp_port;                 // empty: 587 for starttls and none, 465 for tls
    std::string smtp_security = SMTP_SECURITY_STARTTLS;
    std::string smtp_user;
    std::string smtp_password;
    std::string mail_from;
    std::string mail_to; // addresses separated by commas
    // Alert limits that a target takes when it starts: its alert hop's p95 reply time and jitter
    // above so many milliseconds ("250", "12.5"); empty: no such alert.
    std::string alert_p95_ms;
    std::string alert_jitter_ms;
    std::string alert_mos; // alert when the alert hop's MOS is below ("3.6"); empty: no such alert
    std::string retrace_interval_s = RETRACE_INTERVAL_DEFAULT;
    std::string notify_route_change = "off"; // "on": a followed route change is sent as a message
    // "on" or "off": an alert on a hop before the destination fires only when its loss carries on.
    std::string alert_confirm_downstream = "off";
    std::string minimize_to_tray = "off"; // "on": the minimised window leaves the taskbar for the tray
    // How long the history on disk keeps each second (hours) and each minute's aggregate (days).
    std::string history_seconds_hours = "48";
    std::string history_minutes_days = "90";
    // "on" or "off": the window takes up the targets of its workspace at start.
    std::string restore_targets = "on";
    // "on": the window starts when the user logs in (the registration itself is made by the window).
    std::string start_at_login = "off";
    // "on": the hop monitors' echoes carry probe_dscp ("Mark probes"); off as the program always did.
    std::string mark_probes = "off";
    // The DSCP of marked echoes and of the voice class's in-path probes: a name ("EF", "AF41") or
    // a number 0-63.
    std::string probe_dscp = "EF";
    // "on": every target started probes the voice class along its path ("Probe the voice class").
    std::string voice_class = "off";
    // The networks' IPv6 address (with its prefix length) and gateway; empty: the network has
    // none, and IPv6 targets leave from the system's choice.
    std::string voice_local_ip6;
    std::string voice_gateway6;
    std::string internet_local_ip6;
    std::string internet_gateway6;
    // The de-jitter buffer of the voice streams (monitor --stream), in whole milliseconds: a packet
    // later than it counts as discarded.
    std::string stream_buffer_ms = "60";

    // The engine named by the record: probe_engine when it was named or is not the default; none
    // when the record leaves the choice to the program.
    std::optional<std::string> named_probe_engine() const;

    // The keys after the twelve, each written only when its value is not the default (probe_engine
    // also when it was named), in this order.
    static const std::vector<const char*>& extra_keys();
    // Why `value` cannot be stored under the extra key `key` ("takes a or b"), or none when it can
    // (and for keys that take any text).
    static std::optional<std::string> extra_value_error(std::string_view key, std::string_view value);

    // The twelve keys in file order; each is also the field's name.
    static const std::array<const char*, 12>& keys();

    // The field stored under `key` (one of the twelve or the extra keys), or null.
    std::string* field(std::string_view key);
    const std::string* field(std::string_view key) const;

    // The twelve keys with their values, in file order, then each extra key not at its default.
    nlohmann::ordered_json to_dict() const;

    // A record from a parsed JSON object: each key present takes its value unchanged, a missing key
    // keeps its default, other keys are ignored; an extra key whose value it cannot take keeps its
    // default.
    // Throws std::invalid_argument when `d` is not an
    // object or one of the twelve keys holds something other than a string.
    static AppSettings from_dict(const nlohmann::ordered_json& d);

    // Every key's value alike, and the same engine named (a "native" set in code equals one read
    // back from the file).
    bool operator==(const AppSettings& other) const;
};

// The file's bytes for a record: "{", one `  "key": "value"` line per field of to_dict(), "}", CR LF line
// ends, no line break after the brace, pure ASCII (every other character as \uXXXX escapes).
std::string settings_file_text(const AppSettings& s);

// What reading the settings file gave.
struct SettingsRead {
    AppSettings settings;
    // The one line that reports a problem with the file, none when it was fine or missing:
    // "Settings load failed, using defaults: {e}", or the note on a key after the twelve whose value
    // it cannot take (a probe_engine that names no engine).
    std::optional<std::string> problem;
    // The file exists but could not be used (unreadable, not UTF-8, a byte-order mark, not JSON,
    // not an object, a value that is not a string): `settings` holds the defaults.
    bool unreadable = false;
    // Why the file could not be used, without the words around it in `problem`.
    std::string error;
    // The path is a symbolic link another user made: neither read nor written (save_settings
    // refuses it too), `settings` holds the defaults.
    bool refused = false;
};

// Reads the settings file and says what went wrong, printing nothing. Missing file: defaults and
// no problem. A key after the twelve whose value it cannot take (a probe_engine that names no
// engine): its default, the rest as read, and a problem line.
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
