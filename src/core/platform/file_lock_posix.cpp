// The lock as flock(2) on a descriptor of its own: it belongs to that open file, so a second store
// in the same process is refused as a second process is, and it ends with the descriptor.
#include "core/platform/file_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane {

FileLock::State FileLock::acquire(const std::string& path, std::string* error) {
    release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return State::failed;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR)
            continue;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return State::in_use;
        if (error)
            *error = path + ": " + std::strerror(err);
        return State::failed;
    }
    handle_ = fd;
    return State::held;
}

void FileLock::release() {
    if (handle_ != kNone)
        ::close(static_cast<int>(handle_)); // the lock goes with the descriptor
    handle_ = kNone;
}

} // namespace corvane
