#include "core/settings/app_settings.h"

#include "core/platform/clock.h"
#include "core/platform/file_replace.h"
#include "core/platform/ip_address.h"
#include "core/platform/json_text.h"
#include "core/platform/utf8.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace corvane {
namespace {

using Member = std::string AppSettings::*;

struct FieldDef {
    const char* key;
    Member member;
};

const std::array<FieldDef, 12>& field_defs() {
    static const std::array<FieldDef, 12> defs{{
        {"alarm_sound_path", &AppSettings::alarm_sound_path},
        {"csv_log_path", &AppSettings::csv_log_path},
        {"webhook_url", &AppSettings::webhook_url},
        {"webhook_headers_json", &AppSettings::webhook_headers_json},
        {"voice_local_ip", &AppSettings::voice_local_ip},
        {"voice_netmask", &AppSettings::voice_netmask},
        {"voice_gateway", &AppSettings::voice_gateway},
        {"voice_interface", &AppSettings::voice_interface},
        {"internet_local_ip", &AppSettings::internet_local_ip},
        {"internet_netmask", &AppSettings::internet_netmask},
        {"internet_gateway", &AppSettings::internet_gateway},
        {"internet_interface", &AppSettings::internet_interface},
    }};
    return defs;
}

struct ExtraDef {
    const char* key;
    Member member;
    std::vector<const char*> choices; // empty: any text
    bool whole_number = false;        // digits only (empty allowed)
    bool milliseconds = false;        // a limit that alert_limit_ms() reads (empty allowed)
    bool seconds = false;             // what retrace_seconds() reads
    bool score = false;               // a limit that alert_limit_mos() reads (empty allowed)
    int ipv6 = 0;                     // 1: what ipv6_local() reads, 2: ipv6_gateway() (empty allowed)
};

const std::vector<ExtraDef>& extra_defs() {
    static const std::vector<ExtraDef> defs{
        {PROBE_ENGINE_KEY, &AppSettings::probe_engine, {PROBE_ENGINE_SYSTEM, PROBE_ENGINE_NATIVE}},
        {"webhook_format",
         &AppSettings::webhook_format,
         {WEBHOOK_FORMAT_SLACK, WEBHOOK_FORMAT_TEAMS, WEBHOOK_FORMAT_DISCORD, WEBHOOK_FORMAT_JSON}},
        {"notify_resolved", &AppSettings::notify_resolved, {"on", "off"}},
        {"notify_reminder_min", &AppSettings::notify_reminder_min, {}, true},
        {"smtp_server", &AppSettings::smtp_server, {}},
        {"smtp_port", &AppSettings::smtp_port, {}, true},
        {"smtp_security",
         &AppSettings::smtp_security,
         {SMTP_SECURITY_STARTTLS, SMTP_SECURITY_TLS, SMTP_SECURITY_NONE}},
        {"smtp_user", &AppSettings::smtp_user, {}},
        {"smtp_password", &AppSettings::smtp_password, {}},
        {"mail_from", &AppSettings::mail_from, {}},
        {"mail_to", &AppSettings::mail_to, {}},
        {"alert_p95_ms", &AppSettings::alert_p95_ms, {}, false, true},
        {"alert_jitter_ms", &AppSettings::alert_jitter_ms, {}, false, true},
        {"alert_mos", &AppSettings::alert_mos, {}, false, false, false, true},
        {RETRACE_INTERVAL_KEY, &AppSettings::retrace_interval_s, {}, false, false, true},
        {"notify_route_change", &AppSettings::notify_route_change, {"on", "off"}},
        {ALERT_CONFIRM_DOWNSTREAM_KEY, &AppSettings::alert_confirm_downstream, {"on", "off"}},
        {"minimize_to_tray", &AppSettings::minimize_to_tray, {"on", "off"}},
        {"history_seconds_hours", &AppSettings::history_seconds_hours, {}, true},
        {"history_minutes_days", &AppSettings::history_minutes_days, {}, true},
        {"restore_targets", &AppSettings::restore_targets, {"on", "off"}},
        {"start_at_login", &AppSettings::start_at_login, {"on", "off"}},
        {"mark_probes", &AppSettings::mark_probes, {"on", "off"}},
        {"probe_dscp", &AppSettings::probe_dscp, {}},
        {"voice_class", &AppSettings::voice_class, {"on", "off"}},
        {"voice_local_ip6", &AppSettings::voice_local_ip6, {}, false, false, false, false, 1},
        {"voice_gateway6", &AppSettings::voice_gateway6, {}, false, false, false, false, 2},
        {"internet_local_ip6", &AppSettings::internet_local_ip6, {}, false, false, false, false, 1},
        {"internet_gateway6", &AppSettings::internet_gateway6, {}, false, false, false, false, 2},
        {"stream_buffer_ms", &AppSettings::stream_buffer_ms, {}, true},
    };
    return defs;
}

const ExtraDef* extra_def(std::string_view key) {
    for (const auto& d : extra_defs())
        if (key == d.key)
            return &d;
    return nullptr;
}

} // namespace

const std::vector<const char*>& AppSettings::extra_keys() {
    static const std::vector<const char*> k = [] {
        std::vector<const char*> out;
        for (const auto& d : extra_defs())
            out.push_back(d.key);
        return out;
    }();
    return k;
}

std::optional<std::string> AppSettings::extra_value_error(std::string_view key, std::string_view value) {
    const ExtraDef* d = extra_def(key);
    if (!d)
        return std::nullopt;
    if (d->whole_number) {
        // At most 9 digits: the value is read as an int.
        if (value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos)
            return std::string(key) + " takes a whole number";
        return std::nullopt;
    }
    if (d->seconds) {
        if (!retrace_seconds(value))
            return std::string(key) + " takes whole seconds from 0 (never) to 604800";
        return std::nullopt;
    }
    if (d->milliseconds) {
        if (!value.empty() && !alert_limit_ms(value))
            return std::string(key) + " takes a number of milliseconds";
        return std::nullopt;
    }
    if (d->score) {
        if (!value.empty() && !alert_limit_mos(value))
            return std::string(key) + " takes a MOS from 1 to 4.5";
        return std::nullopt;
    }
    if (d->ipv6 == 1 && !value.empty())
        if (const auto why = ipv6_local_error(value))
            return std::string(key) + " takes " + *why;
    if (d->ipv6 == 2 && !value.empty() && !ipv6_gateway(value))
        return std::string(key) + " takes an IPv6 gateway address such as fe80::1 or 2001:db8:1::1";
    if (d->choices.empty())
        return std::nullopt;
    std::string names;
    for (const char* c : d->choices) {
        if (value == c)
            return std::nullopt;
        names += names.empty() ? "" : (c == d->choices.back() ? " or " : ", ");
        names += c;
    }
    return std::string(key) + " takes " + names;
}

std::optional<std::string> ipv6_local_error(std::string_view text) {
    const std::string_view shape = "an IPv6 address with its prefix length such as 2001:db8:1::10/64";
    const std::size_t slash = text.find('/');
    const auto a = IpAddress::parse(text.substr(0, slash));
    if (!a || !a->is_v6())
        return std::string(shape);
    if (slash != std::string_view::npos) {
        const std::string_view len = text.substr(slash + 1);
        if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string_view::npos ||
            (len.size() > 1 && len[0] == '0') || std::stoi(std::string(len)) < 1 || std::stoi(std::string(len)) > 128)
            return std::string(shape) + " (a prefix length from 1 to 128)";
    }
    // A source for paths beyond the link: no link-local, loopback, multicast, unspecified or
    // IPv4-mapped address.
    if (a->is_link_local() || a->is_loopback() || a->is_multicast() || a->is_unspecified() || a->is_v4_mapped())
        return std::string(shape) + " (global or unique-local, not " + a->text() + ")";
    return std::nullopt;
}

std::optional<Ipv6Local> ipv6_local(std::string_view text) {
    if (ipv6_local_error(text))
        return std::nullopt;
    const std::size_t slash = text.find('/');
    Ipv6Local out;
    out.address = IpAddress::parse(text.substr(0, slash))->text();
    if (slash != std::string_view::npos)
        out.prefix = std::stoi(std::string(text.substr(slash + 1)));
    return out;
}

std::optional<std::string> ipv6_gateway(std::string_view text) {
    const auto a = IpAddress::parse(text);
    if (!a || !a->is_v6() || a->is_loopback() || a->is_multicast() || a->is_unspecified() || a->is_v4_mapped())
        return std::nullopt;
    return a->text();
}

std::optional<long long> retrace_seconds(std::string_view text) {
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v <= 604800 ? std::optional<long long>(v) : std::nullopt;
}

std::optional<double> alert_limit_ms(std::string_view text) {
    // Twelve characters are more than any sensible limit needs and keep the value exact enough.
    if (text.empty() || text.size() > 12 || text == ".")
        return std::nullopt;
    double whole = 0.0, scale = 1.0;
    bool point = false;
    for (const char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            whole = whole * 10.0 + (c - '0');
            if (point)
                scale *= 10.0;
        } else {
            return std::nullopt;
        }
    }
    return whole / scale;
}

std::optional<double> alert_limit_mos(std::string_view text) {
    const std::optional<double> v = alert_limit_ms(text);
    return v && *v >= 1.0 && *v <= 4.5 ? v : std::nullopt;
}

bool is_probe_engine(std::string_view name) {
    return name == PROBE_ENGINE_SYSTEM || name == PROBE_ENGINE_NATIVE;
}

const std::array<const char*, 12>& AppSettings::keys() {
    static const std::array<const char*, 12> k = [] {
        std::array<const char*, 12> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = field_defs()[i].key;
        return out;
    }();
    return k;
}

std::string* AppSettings::field(std::string_view key) {
    for (const auto& f : field_defs())
        if (key == f.key)
            return &(this->*f.member);
    const ExtraDef* d = extra_def(key);
    return d ? &(this->*d->member) : nullptr;
}

bool AppSettings::operator==(const AppSettings& other) const {
    for (const auto& f : field_defs())
        if (this->*f.member != other.*f.member)
            return false;
    for (const auto& e : extra_defs())
        if (this->*e.member != other.*e.member)
            return false;
    return named_probe_engine() == other.named_probe_engine();
}

std::optional<std::string> AppSettings::named_probe_engine() const {
    if (probe_engine_named || probe_engine != PROBE_ENGINE_SYSTEM)
        return probe_engine;
    return std::nullopt;
}

const std::string* AppSettings::field(std::string_view key) const {
    return const_cast<AppSettings*>(this)->field(key);
}

nlohmann::ordered_json AppSettings::to_dict() const {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (const auto& f : field_defs())
        d[f.key] = this->*f.member;
    static const AppSettings defaults;
    for (const auto& e : extra_defs())
        if (this->*e.member != defaults.*e.member || (e.member == &AppSettings::probe_engine && probe_engine_named))
            d[e.key] = this->*e.member;
    return d;
}

AppSettings AppSettings::from_dict(const nlohmann::ordered_json& d) {
    if (!d.is_object())
        throw std::invalid_argument(std::string("the settings file holds a JSON ") + d.type_name() +
                                    ", not an object");
    AppSettings s;
    for (const auto& f : field_defs()) {
        const auto it = d.find(f.key);
        if (it == d.end())
            continue;
        if (!it->is_string())
            throw std::invalid_argument(std::string("the value of \"") + f.key + "\" is a " +
                                        it->type_name() + ", not a string");
        s.*f.member = it->get<std::string>();
    }
    for (const auto& e : extra_defs()) {
        const auto it = d.find(e.key);
        if (it == d.end())
            continue;
        if (!it->is_string())
            throw std::invalid_argument(std::string("the value of \"") + e.key + "\" is a " +
                                        it->type_name() + ", not a string");
        if (!extra_value_error(e.key, it->get<std::string>())) {
            s.*e.member = it->get<std::string>();
            if (e.member == &AppSettings::probe_engine)
                s.probe_engine_named = true;
        }
    }
    return s;
}

std::string settings_file_text(const AppSettings& s) {
    std::string out = "{\r\n";
    const nlohmann::ordered_json d = s.to_dict();
    std::size_t i = 0;
    for (const auto& [key, value] : d.items()) {
        out += "  ";
        out += json_ascii_string(key);
        out += ": ";
        out += json_ascii_string(value.get<std::string>());
        out += ++i < d.size() ? ",\r\n" : "\r\n";
    }
    out += "}";
    return out;
}

namespace {

// The file's whole content, or an exception with the error's description.
std::string read_all(const std::string& path) {
    // A folder opens on some systems and only its reading fails; named alike everywhere.
    std::error_code ec;
    if (std::filesystem::is_directory(native_path(path), ec))
        throw std::runtime_error(path + ": " + std::make_error_code(std::errc::is_a_directory).message());
    errno = 0;
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": " + std::generic_category().message(errno ? errno : EIO));
    // A failed read raises with the system's error (copying the buffer whole would hide it).
    in.exceptions(std::ios::badbit);
    std::string text;
    char chunk[4096];
    try {
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
    } catch (const std::ios_base::failure& e) {
        throw std::runtime_error(path + ": " + e.code().message());
    }
    return text;
}

SettingsRead parse_settings(const std::string& bytes) {
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw std::runtime_error("the file begins with a UTF-8 byte-order mark");
    if (!utf8_is_valid(bytes))
        throw std::runtime_error("the file is not valid UTF-8");
    const auto d = nlohmann::ordered_json::parse(bytes);
    SettingsRead read{AppSettings::from_dict(d), std::nullopt, false, {}};
    for (const char* key : AppSettings::extra_keys()) {
        const auto it = d.find(key);
        if (it == d.end() || it->get<std::string>() == *read.settings.field(key))
            continue;
        const std::string line = std::string("Settings load: unknown ") + key + " " + it->dump() + ", using \"" +
                                 *read.settings.field(key) + "\"";
        read.problem = read.problem ? *read.problem + "; " + line : line;
    }
    return read;
}

// "YYYYmmdd-HHMMSS" of the local time now.
std::string compact_local_time() {
    const std::tm t = local_tm(std::chrono::system_clock::now());
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &t);
    return text;
}

// Copies an unreadable settings file beside itself under a name not yet taken. The copy's path,
// or an exception with the error's description.
std::string keep_unreadable(const std::string& path) {
    const std::string stem = path + ".bad-" + compact_local_time();
    std::string copy = stem;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(native_path(copy), ec) || ec; ++n) {
        if (ec || n > 100)
            throw std::runtime_error(copy + ": " +
                                     (ec ? ec.message() : std::string("every such name is taken")));
        copy = stem + "-" + std::to_string(n);
    }
    std::filesystem::copy_file(native_path(path), native_path(copy), std::filesystem::copy_options::none, ec);
    if (ec)
        throw std::runtime_error(copy + ": " + ec.message());
    // Owner-only like the settings themselves, and writable, so that a save that then fails can
    // remove it again (Windows deletes no read-only file, and the copy takes the original's attributes).
    std::filesystem::permissions(native_path(copy),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    return copy;
}

} // namespace

SettingsRead read_settings(const std::string& path) {
    if (auto foreign = foreign_link(path))
        return {AppSettings{}, "Settings load failed, using defaults: " + *foreign, false, *foreign, true};
    std::error_code ec;
    if (!std::filesystem::exists(native_path(path), ec) && !ec)
        return {};
    try {
        if (ec)
            throw std::runtime_error(path + ": " + ec.message());
        return parse_settings(read_all(path));
    } catch (const std::exception& e) {
        return {AppSettings{}, std::string("Settings load failed, using defaults: ") + e.what(), true, e.what()};
    }
}

AppSettings load_settings(const std::string& path) {
    SettingsRead read = read_settings(path);
    if (read.problem)
        std::cout << *read.problem << std::endl;
    return std::move(read.settings);
}

std::optional<std::string> save_settings(const AppSettings& s, const std::string& path,
                                         const SettingsNote& note) {
    // Another user's link in a shared folder would have this user's settings replace the file
    // of that user's choosing, or be replaced by it.
    if (auto foreign = foreign_link(path))
        return foreign;
    // Only a regular file can be kept; anything else at the path fails the replacement below.
    std::error_code ec;
    std::optional<std::string> kept;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(native_path(path), ec)) &&
        read_settings(path).unreadable) {
        try {
            kept = keep_unreadable(path);
        } catch (const std::exception& e) {
            return std::string("could not keep a copy of the unreadable file: ") + e.what();
        }
    }
    if (auto error = replace_file(path, settings_file_text(s))) {
        if (kept)
            std::filesystem::remove(native_path(*kept), ec);
        return error;
    }
    if (kept) {
        const std::string line = "Kept the unreadable settings file as " + *kept;
        if (note)
            note(line);
        else
            std::cout << line << std::endl;
    }
    return std::nullopt;
}

std::string save_failed_text(const std::string& error) {
    return "Failed to save settings: " + error;
}

} // namespace corvane
