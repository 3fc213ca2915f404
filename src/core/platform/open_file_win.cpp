// Opening a file on Windows with the shell's default action for its type.
#include "core/platform/open_file.h"

#include "core/platform/wide_text_win.h"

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
    char* text = nullptr;
    const DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string why = len && text ? std::string(text, len) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!why.empty() && (why.back() == '\r' || why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    return why;
}

} // namespace corvane
