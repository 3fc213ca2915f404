// Elevated restart on Windows: the shell starts this program with the "runas" verb, which makes
// the system ask the user for administrator consent.
#include "core/platform/elevate.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

namespace corvane {
namespace {

// The system's text without its closing full stop: it ends a sentence of ours.
std::string describe(DWORD code) {
    std::string text = win_error_text(code);
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

std::string elevate_restart(const std::vector<std::string>& extra_args, const ElevateOptions& options) {
    std::wstring program = widen(options.program);
    if (program.empty()) {
        std::wstring buf(32768, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0 || n >= buf.size())
            return describe(GetLastError());
        buf.resize(n);
        program = buf;
    }
    std::string params;
    for (const auto& a : extra_args) {
        if (!params.empty())
            params += ' ';
        params += a;
    }
    const std::wstring wparams = widen(params);
    SetLastError(0);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"runas", program.c_str(), wparams.empty() ? nullptr : wparams.c_str(), nullptr, 1));
    if (result <= 32) {
        const DWORD code = GetLastError();
        return describe(code ? code : static_cast<DWORD>(result));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace corvane
