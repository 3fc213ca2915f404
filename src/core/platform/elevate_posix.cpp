// Elevated restart on POSIX desktops through pkexec. pkexec keeps its own process after the user
// has agreed and replaces itself with the program, so the child's command name tells when the new
// run has started; an exit with 126 or 127 before that means declined or refused.
#include "core/platform/elevate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvane {
namespace {

std::optional<std::string> own_executable() {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string command_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string elevate_restart(const std::vector<std::string>& extra_args, const ElevateOptions& options) {
    std::string program = options.program;
    if (program.empty()) {
        const auto exe = own_executable();
        if (!exe)
            return std::string("cannot find this program's executable: ") + std::strerror(errno);
        program = *exe;
    }

    // pkexec starts the program with a clean environment: the display must be passed on for the
    // window to open, and the per-user folder so that the new run reads the settings file that
    // this run has just saved rather than root's.
    std::vector<std::string> argv{options.launcher, "/usr/bin/env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "APPDATA"}) {
        if (const char* value = std::getenv(name))
            argv.push_back(std::string(name) + "=" + value);
    }
    if (!std::getenv("APPDATA")) {
        // The per-user folder is APPDATA when set, so this pins the new run to our folder.
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        if (xdg && *xdg)
            argv.push_back(std::string("APPDATA=") + xdg);
        else if (home && *home)
            argv.push_back(std::string("APPDATA=") + home + "/.config");
    }
    argv.push_back(program);
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());

    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_t pid = -1;
    const int err = posix_spawnp(&pid, options.launcher.c_str(), nullptr, nullptr, cargv.data(), environ);
    if (err != 0)
        return options.launcher + ": " + std::strerror(err);

    const std::string launcher_name = base_name(options.launcher).substr(0, 15);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFSIGNALED(status))
                return options.launcher + " ended by signal " + std::to_string(WTERMSIG(status));
            const int code = WEXITSTATUS(status);
            if (code == 126)
                return "the request for administrator rights was declined";
            if (code == 127)
                return "not authorized, or " + options.launcher + " could not start the program";
            break; // the new run started and has already ended
        }
        if (done < 0 && errno != EINTR)
            return std::string("waiting for ") + options.launcher + ": " + std::strerror(errno);
        const std::string name = command_name(pid);
        if (!name.empty() && name != launcher_name)
            break; // consent given: the launcher has become the program
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace corvane
