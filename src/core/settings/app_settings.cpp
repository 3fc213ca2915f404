#include "core/settings/app_settings.h"

#include "core/platform/file_replace.h"
#include "core/platform/utf8.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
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

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX[(unit >> shift) & 0xF];
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

} // namespace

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
    return nullptr;
}

const std::string* AppSettings::field(std::string_view key) const {
    return const_cast<AppSettings*>(this)->field(key);
}

nlohmann::ordered_json AppSettings::to_dict() const {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (const auto& f : field_defs())
        d[f.key] = this->*f.member;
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
            throw std::invalid_argument(std::string("the value of \"") + f.key + "\" is a " + it->type_name() +
                                        ", not a string");
        s.*f.member = it->get<std::string>();
    }
    return s;
}

std::string json_ascii_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s, i);
        const char32_t c = n ? decode_at(s, i, n) : U'\uFFFD';
        i += n ? n : 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c >= 0x20 && c <= 0x7E) {
                out += static_cast<char>(c);
            } else if (c > 0xFFFF) {
                const char32_t v = c - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, c);
            }
        }
    }
    out += '"';
    return out;
}

std::string settings_file_text(const AppSettings& s) {
    std::string out = "{\r\n";
    const auto& defs = field_defs();
    for (std::size_t i = 0; i < defs.size(); ++i) {
        out += "  ";
        out += json_ascii_string(defs[i].key);
        out += ": ";
        out += json_ascii_string(s.*defs[i].member);
        out += i + 1 < defs.size() ? ",\r\n" : "\r\n";
    }
    out += "}";
    return out;
}

namespace {

// The file's whole content, or an exception with the error's description.
std::string read_all(const std::string& path) {
    errno = 0;
    std::ifstream in(native_path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": " + std::generic_category().message(errno ? errno : EIO));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        throw std::runtime_error(path + ": read error");
    return buf.str();
}

AppSettings parse_settings(const std::string& bytes) {
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw std::runtime_error("the file begins with a UTF-8 byte-order mark");
    if (!utf8_is_valid(bytes))
        throw std::runtime_error("the file is not valid UTF-8");
    return AppSettings::from_dict(nlohmann::ordered_json::parse(bytes));
}

} // namespace

AppSettings load_settings(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(native_path(path), ec) && !ec)
        return AppSettings{};
    try {
        if (ec)
            throw std::runtime_error(path + ": " + ec.message());
        return parse_settings(read_all(path));
    } catch (const std::exception& e) {
        std::cout << "Settings load failed, using defaults: " << e.what() << std::endl;
    }
    return AppSettings{};
}

std::optional<std::string> save_settings(const AppSettings& s, const std::string& path) {
    return replace_file(path, settings_file_text(s));
}

std::string save_failed_text(const std::string& error) { return "Failed to save settings: " + error; }

} // namespace corvane
