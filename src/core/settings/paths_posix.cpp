// The per-user paths of this process on POSIX systems.
#include "core/settings/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace corvane {
namespace {

std::string account_home() {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

} // namespace

const UserPaths& user_paths() {
    static const UserPaths paths = posix_user_paths(
        [](const std::string& name) -> std::optional<std::string> {
            if (const char* v = std::getenv(name.c_str()))
                return std::string(v);
            return std::nullopt;
        },
        account_home());
    return paths;
}

} // namespace corvane
