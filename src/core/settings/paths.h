// Where the per-user folder, the settings file and the default CSV log live. The rules of each
// operating system are pure functions of an environment lookup, so both can be checked on any
// machine; user_paths() applies this machine's rules once, to the process environment.
// Thread-safe: user_paths() is computed once and never changes afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvane {

// The value of an environment variable, or none when it is not set (set but empty is "").
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct UserPaths {
    std::string appdata_dir; // the per-user folder
    std::string config_path; // the settings file in it
    std::string default_csv; // the CSV log in the home folder
};

inline constexpr const char* APP_FOLDER_NAME = "Corvane";
inline constexpr const char* SETTINGS_FILE_NAME = "corvane_settings.json";
inline constexpr const char* CSV_FILE_NAME = "corvane_log.csv";

// Joins two path parts with `sep`, as the system's path join does: an empty base gives the part
// alone (a path relative to the working folder), and no separator is doubled.
std::string join_path(const std::string& base, const std::string& part, char sep);

// The path of the file `name` in the folder of the file `path` (a settings file's neighbour).
std::string path_beside(const std::string& path, const std::string& name);

// Windows: APPDATA (set but empty still counts) or else the home folder, then "Corvane"; the home
// folder is USERPROFILE, or HOMEDRIVE followed by HOMEPATH; backslash joins.
UserPaths windows_user_paths(const EnvLookup& env);

// Linux and other POSIX systems: APPDATA when set (empty counts as set), else XDG_CONFIG_HOME
// (when set and not empty) or ~/.config, then "Corvane"; the home folder is HOME, else
// `fallback_home` (the account's home from the password database).
UserPaths posix_user_paths(const EnvLookup& env, const std::string& fallback_home);

// This process's paths, fixed at the first call (paths_posix.cpp / paths_win.cpp).
const UserPaths& user_paths();
inline const std::string& APPDATA_DIR() { return user_paths().appdata_dir; }
inline const std::string& CONFIG_PATH() { return user_paths().config_path; }
inline const std::string& DEFAULT_CSV() { return user_paths().default_csv; }

// Creates the per-user folder with every missing parent; an existing folder is left as it is.
// The error's description on failure, none on success.
std::optional<std::string> create_user_folder(const std::string& dir = APPDATA_DIR());

} // namespace corvane
