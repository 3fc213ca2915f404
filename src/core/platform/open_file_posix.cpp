// Opening a file on POSIX desktops: the desktop's opener gets the path as its one argument. The
// child is reaped by a detached thread so that no zombie is left behind, and nobody waits for it.
#include "core/platform/open_file.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane {
namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

} // namespace

std::optional<std::string> open_with_default_app(const std::string& path) {
    std::string program = kOpener;
    std::string arg = path;
    std::vector<char*> argv{program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, kOpener, nullptr, nullptr, argv.data(), environ);
    if (err != 0)
        return std::string(kOpener) + ": " + std::strerror(err);
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

} // namespace corvane
