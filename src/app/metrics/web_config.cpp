#include "app/metrics/web_config.h"

#include <yaml-cpp/yaml.h>

#include <crypt.h>

#include <filesystem>
#include <memory>

namespace corvane {

namespace {

struct Invalid {
    std::string why;
};

std::string text_of(const YAML::Node& node, const std::string& what) {
    if (!node.IsScalar())
        throw Invalid{what + " must be a text"};
    return node.Scalar();
}

bool is_bcrypt(const std::string& hash) {
    return hash.size() > 7 && hash[0] == '$' && hash[1] == '2' &&
           (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
}

WebConfig parse(const YAML::Node& root, const std::filesystem::path& folder) {
    WebConfig c;
    if (!root || root.IsNull())
        return c;
    if (!root.IsMap())
        throw Invalid{"not a mapping of settings"};
    for (const auto& entry : root) {
        const std::string key = entry.first.as<std::string>();
        const YAML::Node& value = entry.second;
        if (key == "tls_server_config") {
            if (!value.IsMap())
                throw Invalid{"tls_server_config must be a mapping"};
            for (const auto& tls : value) {
                const std::string name = tls.first.as<std::string>();
                std::string* into = name == "cert_file"  ? &c.cert_file
                                    : name == "key_file" ? &c.key_file
                                                         : nullptr;
                if (!into)
                    throw Invalid{"tls_server_config." + name + " is not supported"};
                const std::filesystem::path file = text_of(tls.second, "tls_server_config." + name);
                *into = (file.is_absolute() || file.empty() ? file : folder / file).string();
            }
            if (c.cert_file.empty() || c.key_file.empty())
                throw Invalid{"tls_server_config needs both cert_file and key_file"};
        } else if (key == "basic_auth_users") {
            if (value.IsNull())
                continue;
            if (!value.IsMap())
                throw Invalid{"basic_auth_users must be a mapping of user names to bcrypt hashes"};
            for (const auto& user : value) {
                const std::string name = user.first.as<std::string>();
                const std::string hash = text_of(user.second, "the hash of user '" + name + "'");
                if (name.empty() || name.find(':') != std::string::npos)
                    throw Invalid{"user name '" + name + "' is empty or holds ':'"};
                if (!is_bcrypt(hash))
                    throw Invalid{"the hash of user '" + name + "' is not a bcrypt hash ($2y$...)"};
                c.users[name] = hash;
            }
        } else {
            throw Invalid{key + " is not supported"};
        }
    }
    return c;
}

} // namespace

WebConfigRead read_web_config(const std::string& path) {
    const std::string context = "Web config " + path + ": ";
    try {
        const std::filesystem::path file(path);
        if (!std::filesystem::is_regular_file(file))
            return {{}, context + "no such file"};
        WebConfigRead read{parse(YAML::LoadFile(path), file.parent_path()), {}};
        // A hash crypt() cannot use (a damaged one) fails every password: say so now.
        for (const auto& [user, hash] : read.config.users) {
            auto data = std::make_unique<crypt_data>();
            const char* out = crypt_r("", hash.c_str(), data.get());
            if (!out || out[0] == '*')
                return {{}, context + "the hash of user '" + user + "' is not a valid bcrypt hash"};
        }
        return read;
    } catch (const Invalid& e) {
        return {{}, context + e.why};
    } catch (const YAML::Exception& e) {
        return {{}, context + e.what()};
    } catch (const std::exception& e) {
        return {{}, context + e.what()};
    }
}

bool bcrypt_matches(const std::string& hash, const std::string& password) {
    if (!is_bcrypt(hash))
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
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

} // namespace corvane
