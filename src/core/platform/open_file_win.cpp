// Opening a file on Windows with the shell's default action for its type.
#include "core/platform/open_file.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>
#include <shellapi.h>

namespace corvane {

std::optional<std::string> open_with_default_app(const std::string& path) {
    const std::wstring wpath = widen(path);
    SetLastError(0);
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, nullptr, wpath.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32)
        return std::nullopt;
    DWORD code = GetLastError();
    if (code == 0)
        code = static_cast<DWORD>(result);
    return win_error_text(code);
}

} // namespace corvane
