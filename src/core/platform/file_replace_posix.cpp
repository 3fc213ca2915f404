// Atomic owner-only file replacement on POSIX systems: mkstemp, fsync, rename. rename(2) replaces
// the last component of the path as it is, a symbolic link included, never what it points to.
#include "core/platform/file_replace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

std::filesystem::path native_path(const std::string& utf8) { return std::filesystem::path(utf8); }

namespace {

std::string describe(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// The folder of `path` ("." for a bare file name).
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::optional<std::string> foreign_link(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != geteuid())
        return path + " is a symbolic link owned by another user";
    return std::nullopt;
}

std::optional<std::string> replace_file(const std::string& path, std::string_view bytes) {
    // A symbolic link is replaced, not followed: nothing of its target is read, checked or written.
    const std::string& target = path;
    struct stat st {};
    const bool existed = lstat(target.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
    if (existed) {
        if (S_ISDIR(st.st_mode))
            return describe(path, EISDIR);
        // A rename would ignore the file's own permissions; a file with no write permission for
        // anyone is one the user wants left alone, even when we run with full rights.
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(target.c_str(), W_OK) != 0)
            return describe(path, EACCES);
    }

    std::string temp = folder_of(target) + "/.corvane_tmp_XXXXXX";
    const int fd = mkstemp(temp.data()); // creates the file with mode 0600
    if (fd < 0)
        return describe(path, errno);
    auto fail = [&](int err) {
        close(fd);
        unlink(temp.c_str());
        return describe(path, err);
    };
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0)
        return fail(errno);
    // Running with full rights, keep the file its user's: a root-owned 0600 file would lock them out.
    if (existed && geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && fchown(fd, st.st_uid, st.st_gid) != 0)
        return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0)
        return fail(errno);
    if (close(fd) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return describe(path, err);
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        return describe(path, err);
    }
    return std::nullopt;
}

} // namespace corvane
