#include "app/metrics/web_config.h"

#include <yaml-cpp/yaml.h>

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

namespace corvane {

namespace {

struct Invalid {
    std::string why;
};

// A web config is a few lines; anything near this is not one.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

std::string text_of(const YAML::Node& node, const std::string& what) {
    if (!node.IsScalar())
        throw Invalid{what + " must be a text"};
    return node.Scalar();
}

bool bool_of(const YAML::Node& node, const std::string& what) {
    const std::string text = node.IsScalar() ? node.Scalar() : "";
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    throw Invalid{what + " must be true or false"};
}

std::vector<std::string> list_of(const YAML::Node& node, const std::string& what) {
    if (!node.IsSequence())
        throw Invalid{what + " must be a list"};
    std::vector<std::string> out;
    for (const auto& item : node)
        out.push_back(text_of(item, "every entry of " + what));
    return out;
}

std::string key_of(const YAML::Node& node) {
    if (!node.IsScalar())
        throw Invalid{"a key is not a text"};
    return node.Scalar();
}

// Go's cipher suite names, and GnuTLS's key exchange, cipher and MAC of each. GnuTLS enables
// those three separately, so a list enables every combination of its parts.
struct Suite {
    const char* go;
    const char* kx; // empty: a TLS 1.3 suite, which has no key exchange of its own
    const char* cipher;
    const char* mac;
};
constexpr Suite SUITES[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "RSA", "AES-128-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "RSA", "AES-256-CBC", "SHA1"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "RSA", "AES-128-CBC", "SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "RSA", "AES-128-GCM", "AEAD"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA", "AES-128-CBC", "SHA1"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA", "AES-256-CBC", "SHA1"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA", "AES-128-CBC", "SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA", "AES-128-CBC", "SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA", "AES-128-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA", "AES-256-GCM", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"},
    {"TLS_AES_128_GCM_SHA256", "", "AES-128-GCM", "AEAD"},
    {"TLS_AES_256_GCM_SHA384", "", "AES-256-GCM", "AEAD"},
    {"TLS_CHACHA20_POLY1305_SHA256", "", "CHACHA20-POLY1305", "AEAD"},
};

constexpr std::pair<const char*, const char*> CURVES[] = {
    {"CurveP256", "GROUP-SECP256R1"},
    {"CurveP384", "GROUP-SECP384R1"},
    {"CurveP521", "GROUP-SECP521R1"},
    {"X25519", "GROUP-X25519"},
};

constexpr std::pair<const char*, int> VERSIONS[] = {
    {"TLS10", TLS10}, {"TLS11", TLS11}, {"TLS12", TLS12}, {"TLS13", TLS13}};

constexpr std::pair<const char*, ClientAuth> CLIENT_AUTHS[] = {
    {"NoClientCert", ClientAuth::none},
    {"RequestClientCert", ClientAuth::request},
    {"RequireAnyClientCert", ClientAuth::require_any},
    {"VerifyClientCertIfGiven", ClientAuth::verify_if_given},
    {"RequireAndVerifyClientCert", ClientAuth::require_and_verify},
};

// The headers an operator may add to every answer, as the exporters allow them.
constexpr const char* HEADERS[] = {"Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options",
                                   "X-XSS-Protection", "Content-Security-Policy"};

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int version_of(const YAML::Node& node, const std::string& what) {
    const std::string text = text_of(node, what);
    for (const auto& [name, version] : VERSIONS)
        if (text == name)
            return version;
    throw Invalid{what + " '" + text + "' is none of TLS10, TLS11, TLS12, TLS13"};
}

std::string in_folder(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path file(name);
    return (file.is_absolute() || file.empty() ? file : folder / file).string();
}

void parse_tls(const YAML::Node& value, const std::filesystem::path& folder, TlsServerConfig& t) {
    if (!value.IsMap())
        throw Invalid{"tls_server_config must be a mapping"};
    for (const auto& entry : value) {
        const std::string name = key_of(entry.first);
        const std::string what = "tls_server_config." + name;
        const YAML::Node& v = entry.second;
        if (name == "cert_file") {
            t.cert_file = in_folder(folder, text_of(v, what));
        } else if (name == "key_file") {
            t.key_file = in_folder(folder, text_of(v, what));
        } else if (name == "client_ca_file") {
            t.client_ca_file = in_folder(folder, text_of(v, what));
        } else if (name == "client_auth_type") {
            const std::string text = text_of(v, what);
            const auto* found = std::find_if(std::begin(CLIENT_AUTHS), std::end(CLIENT_AUTHS),
                                             [&](const auto& a) { return text == a.first; });
            if (found == std::end(CLIENT_AUTHS))
                throw Invalid{what + " '" + text +
                              "' is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                              "VerifyClientCertIfGiven, RequireAndVerifyClientCert"};
            t.client_auth = found->second;
        } else if (name == "min_version") {
            t.min_version = version_of(v, what);
        } else if (name == "max_version") {
            t.max_version = version_of(v, what);
        } else if (name == "cipher_suites") {
            t.cipher_suites = list_of(v, what);
            for (const auto& suite : t.cipher_suites)
                if (std::none_of(std::begin(SUITES), std::end(SUITES),
                                 [&](const Suite& s) { return suite == s.go; }))
                    throw Invalid{what + ": '" + suite + "' is not a cipher suite served here"};
        } else if (name == "curve_preferences") {
            t.curve_preferences = list_of(v, what);
            for (const auto& curve : t.curve_preferences)
                if (std::none_of(std::begin(CURVES), std::end(CURVES),
                                 [&](const auto& c) { return curve == c.first; }))
                    throw Invalid{what + ": '" + curve +
                                  "' is none of CurveP256, CurveP384, CurveP521, X25519"};
        } else if (name == "prefer_server_cipher_suites") {
            t.prefer_server_cipher_suites = bool_of(v, what);
        } else {
            throw Invalid{what + " is not supported"};
        }
    }
    if (t.cert_file.empty() || t.key_file.empty())
        throw Invalid{"tls_server_config needs both cert_file and key_file"};
    if (t.min_version > t.max_version)
        throw Invalid{"tls_server_config.min_version is above max_version"};
    if (t.client_auth != ClientAuth::none && t.client_ca_file.empty())
        throw Invalid{"tls_server_config.client_auth_type needs client_ca_file"};
    if (t.client_auth == ClientAuth::none && !t.client_ca_file.empty())
        throw Invalid{"tls_server_config.client_ca_file needs a client_auth_type other than NoClientCert"};
}

void parse_http(const YAML::Node& value, WebConfig& c) {
    if (!value.IsMap())
        throw Invalid{"http_server_config must be a mapping"};
    for (const auto& entry : value) {
        const std::string name = key_of(entry.first);
        const std::string what = "http_server_config." + name;
        if (name == "http2") {
            if (bool_of(entry.second, what))
                throw Invalid{what +
                              ": HTTP/2 is not served (HTTP/1.1 only); set it to false or leave it out"};
        } else if (name == "headers") {
            if (entry.second.IsNull())
                continue;
            if (!entry.second.IsMap())
                throw Invalid{what + " must be a mapping of header names to values"};
            for (const auto& header : entry.second) {
                const std::string key = key_of(header.first);
                const auto* known = std::find_if(std::begin(HEADERS), std::end(HEADERS),
                                                 [&](const char* h) { return equal_nocase(key, h); });
                if (known == std::end(HEADERS))
                    throw Invalid{what + ": '" + key + "' is not one of the headers that can be set"};
                const std::string v = text_of(header.second, what + "." + key);
                if (std::any_of(v.begin(), v.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
                    throw Invalid{what + "." + key + " holds a control character"};
                c.headers.emplace_back(*known, v);
            }
        } else {
            throw Invalid{what + " is not supported"};
        }
    }
}

// "./A-Za-z0-9": the alphabet of bcrypt's salt and digest.
bool bcrypt_digit(char c) {
    return c == '.' || c == '/' || std::isalnum(static_cast<unsigned char>(c));
}

void parse_users(const YAML::Node& value, WebConfig& c) {
    if (value.IsNull())
        return;
    if (!value.IsMap())
        throw Invalid{"basic_auth_users must be a mapping of user names to bcrypt hashes"};
    for (const auto& user : value) {
        const std::string name = key_of(user.first);
        const std::string hash = text_of(user.second, "the hash of user '" + name + "'");
        if (name.empty() || name.find(':') != std::string::npos)
            throw Invalid{"user name '" + name + "' is empty or holds ':'"};
        const int cost = bcrypt_cost(hash);
        if (cost < 0)
            throw Invalid{"the hash of user '" + name + "' is not a bcrypt hash ($2y$...)"};
        if (cost > MAX_BCRYPT_COST)
            throw Invalid{"the hash of user '" + name + "' has bcrypt cost " + std::to_string(cost) +
                          ", above the " + std::to_string(MAX_BCRYPT_COST) + " accepted"};
        // The salt and digest checked by crypt itself, at the lowest cost: a damaged hash fails
        // every password, and the hash's own cost could take long.
        bool valid =
            cost >= 4 && hash.size() == 60 && std::all_of(hash.begin() + 7, hash.end(), bcrypt_digit);
        if (valid) {
            auto data = std::make_unique<crypt_data>();
            const std::string quick = hash.substr(0, 4) + "04" + hash.substr(6);
            const char* out = crypt_r("", quick.c_str(), data.get());
            valid = out && out[0] != '*';
        }
        if (!valid)
            throw Invalid{"the hash of user '" + name + "' is not a valid bcrypt hash"};
        c.users[name] = hash;
    }
}

WebConfig parse(const YAML::Node& root, const std::filesystem::path& folder) {
    WebConfig c;
    if (!root || root.IsNull())
        return c;
    if (!root.IsMap())
        throw Invalid{"not a mapping of settings"};
    for (const auto& entry : root) {
        const std::string key = key_of(entry.first);
        if (key == "tls_server_config")
            parse_tls(entry.second, folder, c.tls);
        else if (key == "http_server_config")
            parse_http(entry.second, c);
        else if (key == "basic_auth_users")
            parse_users(entry.second, c);
        else
            throw Invalid{key + " is not supported"};
    }
    return c;
}

} // namespace

std::vector<std::string> WebConfig::files() const {
    std::vector<std::string> out;
    for (const std::string* f : {&tls.cert_file, &tls.key_file, &tls.client_ca_file})
        if (!f->empty())
            out.push_back(*f);
    return out;
}

WebConfigRead parse_web_config(std::string_view text, const std::string& folder) {
    try {
        if (text.size() > MAX_FILE_BYTES)
            return {{}, "longer than " + std::to_string(MAX_FILE_BYTES / 1024) + " KiB"};
        return {parse(YAML::Load(std::string(text)), folder), {}};
    } catch (const Invalid& e) {
        return {{}, e.why};
    } catch (const YAML::Exception& e) {
        return {{}, e.what()};
    } catch (const std::exception& e) {
        return {{}, e.what()};
    }
}

WebConfigRead read_web_config(const std::string& path) {
    const std::string context = "Web config " + path + ": ";
    std::error_code error;
    const std::filesystem::path file(path);
    if (!std::filesystem::is_regular_file(file, error))
        return {{}, context + "no such file"};
    std::ifstream in(file, std::ios::binary);
    std::string text(MAX_FILE_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        return {{}, context + "cannot be read"};
    text.resize(static_cast<std::size_t>(in.gcount()));
    WebConfigRead read = parse_web_config(text, file.parent_path().string());
    if (!read.error.empty())
        read.error = context + read.error;
    return read;
}

int bcrypt_cost(std::string_view hash) {
    if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' ||
        (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
        !std::isdigit(static_cast<unsigned char>(hash[4])) ||
        !std::isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$')
        return -1;
    return (hash[4] - '0') * 10 + (hash[5] - '0');
}

bool bcrypt_matches(const std::string& hash, std::string_view password) {
    const int cost = bcrypt_cost(hash);
    if (cost < 4 || cost > MAX_BCRYPT_COST || password.size() > 72 ||
        password.find('\0') != std::string_view::npos)
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(std::string(password).c_str(), hash.c_str(), data.get());
    if (!out || out[0] == '*')
        return false;
    // Compared in full whatever differs first.
    const std::string computed(out);
    if (computed.size() != hash.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < hash.size(); ++i)
        diff |= static_cast<unsigned char>(computed[i] ^ hash[i]);
    return diff == 0;
}

std::string gnutls_priorities(const TlsServerConfig& tls) {
    std::string p = "NORMAL";
    if (tls.prefer_server_cipher_suites)
        p += ":%SERVER_PRECEDENCE";
    p += ":-VERS-ALL";
    for (const auto& [name, version] : VERSIONS)
        if (version >= tls.min_version && version <= tls.max_version)
            p += version == TLS10   ? ":+VERS-TLS1.0"
                 : version == TLS11 ? ":+VERS-TLS1.1"
                 : version == TLS12 ? ":+VERS-TLS1.2"
                                    : ":+VERS-TLS1.3";
    if (!tls.cipher_suites.empty()) {
        std::vector<std::string> kx, ciphers, macs;
        const auto add = [](std::vector<std::string>& to, const std::string& what) {
            if (!what.empty() && std::find(to.begin(), to.end(), what) == to.end())
                to.push_back(what);
        };
        for (const auto& name : tls.cipher_suites)
            for (const Suite& s : SUITES)
                if (name == s.go) {
                    add(kx, s.kx);
                    add(ciphers, s.cipher);
                    add(macs, s.mac);
                }
        // As in Go, the list is for TLS 1.2 and below: TLS 1.3's own suites stay on.
        if (tls.max_version >= TLS13) {
            for (const char* c : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"})
                add(ciphers, c);
            add(macs, "AEAD");
        }
        p += ":-KX-ALL:-CIPHER-ALL:-MAC-ALL";
        for (const auto* list : {&kx, &ciphers, &macs})
            for (const auto& item : *list)
                p += ":+" + item;
    }
    if (!tls.curve_preferences.empty()) {
        p += ":-GROUP-ALL";
        for (const auto& name : tls.curve_preferences)
            for (const auto& [go, group] : CURVES)
                if (name == go)
                    p += std::string(":+") + group;
    }
    return p;
}

} // namespace corvane
