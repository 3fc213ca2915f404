// Start at login on Windows: a value under the user's Run key, which the shell starts at logon.
#include "core/platform/login_start.h"

#include "core/platform/wide_text_win.h"

#include <windows.h>

namespace corvane {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"Corvane";

std::string describe(LSTATUS code) {
    char* text = nullptr;
    const DWORD len = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string why = len && text ? std::string(text, len) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!why.empty() && (why.back() == '\r' || why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: " + why;
}

} // namespace

std::optional<std::string> set_start_at_login(bool on, const std::string& program) {
    if (!on) {
        const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValue);
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        return describe(rc);
    }
    // Quoted, so that a path with spaces is one program.
    const std::wstring command = L"\"" + widen(program) + L"\"";
    const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValue, REG_SZ, command.c_str(),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS)
        return describe(rc);
    return std::nullopt;
}

bool starts_at_login() {
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_REG_SZ, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

} // namespace corvane
