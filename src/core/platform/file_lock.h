// An exclusive lock that one process holds on a small file beside what it guards (a database), so
// that a second process or a second store in this one sees that it is in use. The lock ends when
// it is released or the process ends, however it ends; the file itself stays. One implementation
// per platform (file_lock_posix.cpp, file_lock_win.cpp). A lock is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

class FileLock {
public:
    enum class State { held, in_use, failed };

    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& o) noexcept;
    FileLock& operator=(FileLock&& o) noexcept;
    ~FileLock() { release(); }

    // Takes the lock on `path` (made when missing, owner-only, never through a symbolic link)
    // without waiting: held, in_use (another holder has it) or failed (with `error` set).
    State acquire(const std::string& path, std::string* error);
    bool held() const { return handle_ != kNone; }
    void release();

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

} // namespace corvane
