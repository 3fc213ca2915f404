// Helpers of the Windows tests: UTF-8/UTF-16 conversion, the helper programs built beside the
// test programs, scratch folders, and environment changes undone at the end of a scope.
#pragma once

#include "core/platform/wide_text_win.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// The program's own UTF-8/UTF-16 conversions.
using corvane::narrow;
using corvane::widen;

// The folder of this test program, with a trailing backslash.
inline std::string program_folder() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return narrow(path.substr(0, path.find_last_of(L"\\/") + 1));
}

// A helper program built beside the tests (corvane_argv_echo, corvane_paths_probe).
inline std::string helper_exe(const std::string& name) { return program_folder() + name + ".exe"; }

// A new empty folder under the temporary folder, removed with its files at the end of the scope.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag) {
        wchar_t tmp[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, tmp);
        path_ = narrow(std::wstring(tmp, n)) + "corvane-" + tag + "-" + std::to_string(GetCurrentProcessId()) +
                "-" + std::to_string(GetTickCount64());
        CreateDirectoryW(widen(path_).c_str(), nullptr);
    }
    ~ScratchFolder() { remove_tree(widen(path_)); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

private:
    static void remove_tree(const std::wstring& dir) {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = fd.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring full = dir + L"\\" + name;
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(full);
                else
                    DeleteFileW(full.c_str());
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        RemoveDirectoryW(dir.c_str());
    }
    std::string path_;
};

// Sets (or, with none, removes) environment variables of this process; the old values come back
// at the end of the scope. Child processes inherit the changed environment.
class EnvOverride {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const std::wstring w = widen(name);
        saved_.push_back({w, get(w)});
        SetEnvironmentVariableW(w.c_str(), value ? widen(*value).c_str() : nullptr);
    }
    ~EnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }

    static std::optional<std::wstring> get(const std::wstring& name) {
        SetLastError(0);
        const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
        if (n == 0)
            return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
        std::wstring v(n, L'\0');
        v.resize(GetEnvironmentVariableW(name.c_str(), v.data(), n));
        return v;
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

} // namespace corvane::test
