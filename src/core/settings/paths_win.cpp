// The per-user paths of this process on Windows, from the wide environment turned into UTF-8.
#include "core/settings/paths.h"

#include "core/platform/wide_text_win.h"

#include <windows.h>

#include <vector>

namespace corvane {
namespace {

std::optional<std::string> env_utf8(const std::string& name) {
    const std::wstring wname(name.begin(), name.end()); // variable names here are ASCII
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::vector<wchar_t> buf(n);
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    return narrow(std::wstring(buf.data(), n));
}

} // namespace

const UserPaths& user_paths() {
    static const UserPaths paths = windows_user_paths(env_utf8);
    return paths;
}

} // namespace corvane
