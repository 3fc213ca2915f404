// The per-user paths of this process on Windows, from the wide environment turned into UTF-8.
#include "core/settings/paths.h"

#include <windows.h>

#include <vector>

namespace corvane {
namespace {

std::string to_utf8(const std::wstring& w) {
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> env_utf8(const std::string& name) {
    const std::wstring wname(name.begin(), name.end()); // variable names here are ASCII
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0)
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::vector<wchar_t> buf(n);
    n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    return to_utf8(std::wstring(buf.data(), n));
}

} // namespace

const UserPaths& user_paths() {
    static const UserPaths paths = windows_user_paths(env_utf8);
    return paths;
}

} // namespace corvane
