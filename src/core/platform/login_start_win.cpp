// Start at login on Windows: a value under the user's Run key, which the shell starts at logon.
#include "core/platform/login_start.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>

namespace corvane {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"Corvane";

std::string describe(LSTATUS code) {
    return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: " +
           win_error_text(static_cast<DWORD>(code));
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
