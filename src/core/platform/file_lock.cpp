// What the lock is on every system: a handle that moves and is released at the end.
#include "core/platform/file_lock.h"

#include <utility>

namespace corvane {

FileLock::FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        release();
        handle_ = std::exchange(o.handle_, kNone);
    }
    return *this;
}

} // namespace corvane
