#include "core/settings/paths.h"

#include "core/platform/file_replace.h"

#include <filesystem>
#include <system_error>

namespace corvane {

std::string join_path(const std::string& base, const std::string& part, char sep) {
    if (base.empty())
        return part;
    const char last = base.back();
    bool ends_with_sep = last == sep || last == '/';
    if (sep == '\\' && base.size() == 2 && last == ':')
        ends_with_sep = true; // "C:" names the drive's working folder: "C:name", as Windows joins it
    return ends_with_sep ? base + part : base + sep + part;
}

UserPaths windows_user_paths(const EnvLookup& env) {
    std::string home;
    if (auto profile = env("USERPROFILE"))
        home = *profile;
    else
        home = env("HOMEDRIVE").value_or("") + env("HOMEPATH").value_or("");
    const std::string base = env("APPDATA").value_or(home);
    UserPaths p;
    p.appdata_dir = join_path(base, APP_FOLDER_NAME, '\\');
    p.config_path = join_path(p.appdata_dir, SETTINGS_FILE_NAME, '\\');
    p.default_csv = join_path(home, CSV_FILE_NAME, '\\');
    return p;
}

UserPaths posix_user_paths(const EnvLookup& env, const std::string& fallback_home) {
    std::string home = env("HOME").value_or("");
    if (home.empty())
        home = fallback_home;
    std::string base;
    if (auto appdata = env("APPDATA")) {
        base = *appdata;
    } else {
        // An empty XDG_CONFIG_HOME means the default, as the XDG base directory rules say.
        base = env("XDG_CONFIG_HOME").value_or("");
        if (base.empty())
            base = join_path(home, ".config", '/');
    }
    UserPaths p;
    p.appdata_dir = join_path(base, APP_FOLDER_NAME, '/');
    p.config_path = join_path(p.appdata_dir, SETTINGS_FILE_NAME, '/');
    p.default_csv = join_path(home, CSV_FILE_NAME, '/');
    return p;
}

std::optional<std::string> create_user_folder(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(native_path(dir), ec);
    if (ec)
        return dir + ": " + ec.message();
    return std::nullopt;
}

std::string path_beside(const std::string& path, const std::string& name) {
    const auto sep = path.find_last_of("/\\");
    return sep == std::string::npos ? name : path.substr(0, sep + 1) + name;
}

} // namespace corvane
