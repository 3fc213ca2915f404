// Atomic file replacement on Windows: a temporary file in the same folder, flushed, then moved
// over the target. The file inherits the per-user folder's access list, which grants the user
// (and the system's own administrators) alone.
#include "core/platform/file_replace.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace corvane {
namespace {

std::string describe(const std::string& path, DWORD err) { return path + ": " + win_error_text(err); }

} // namespace

std::filesystem::path native_path(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

std::optional<std::string> foreign_link(const std::string&) { return std::nullopt; }

std::optional<std::string> replace_file(const std::string& path, std::string_view bytes) {
    const std::wstring wpath = widen(path);
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY)
            return describe(path, ERROR_ACCESS_DENIED);
        if (attrs & FILE_ATTRIBUTE_READONLY)
            return describe(path, ERROR_ACCESS_DENIED);
    }
    std::wstring folder = L".";
    if (const auto cut = wpath.find_last_of(L"\\/"); cut != std::wstring::npos)
        folder = wpath.substr(0, cut + 1);
    wchar_t temp[MAX_PATH + 1];
    if (GetTempFileNameW(folder.c_str(), L"cvn", 0, temp) == 0)
        return describe(path, GetLastError());
    HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        DeleteFileW(temp);
        return describe(path, err);
    }
    auto fail = [&](DWORD err) {
        CloseHandle(h);
        DeleteFileW(temp);
        return describe(path, err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr))
            return fail(GetLastError());
        done += n;
    }
    if (!FlushFileBuffers(h))
        return fail(GetLastError());
    CloseHandle(h);
    if (!MoveFileExW(temp, wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(temp);
        return describe(path, err);
    }
    return std::nullopt;
}

} // namespace corvane
