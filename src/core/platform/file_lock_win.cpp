// The lock as LockFileEx on a handle of its own: a second handle, in this process or another, is
// refused until this one is closed, which the system does when the process ends.
#include "core/platform/file_lock.h"

#include "core/platform/wide_text_win.h"

#include <windows.h>


namespace corvane {

FileLock::State FileLock::acquire(const std::string& path, std::string* error) {
    release();
    // A reparse point (a symbolic link or junction) is opened as itself, never followed.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error)
            *error = path + ": cannot open (error " + std::to_string(GetLastError()) + ")";
        return State::failed;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            return State::in_use;
        if (error)
            *error = path + ": cannot lock (error " + std::to_string(err) + ")";
        return State::failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return State::held;
}

void FileLock::release() {
    if (handle_ != kNone)
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
}

} // namespace corvane
