// POSIX child processes through posix_spawnp. Every descriptor we open is close-on-exec, so a
// child spawned by another thread at the same moment never inherits the write end of our pipe
// (which would keep our read from ever seeing the end of the output).
#include "core/platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane {
namespace {

// Tools print their messages in the C locale so that the parsers always read the same words.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("LC_ALL=") || v.starts_with("LANG=") || v.starts_with("LANGUAGE="))
            continue;
        env.emplace_back(v);
    }
    env.emplace_back("LC_ALL=C");
    env.emplace_back("LANG=C");
    return env;
}

class PosixRunner final : public CommandRunner {
public:
    CommandResult run_rc(const Argv& argv) override {
        if (argv.empty())
            return {127, "cannot start an empty command\n"};
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return {127, std::string("cannot start ") + argv[0] + ": " + std::strerror(errno) + "\n"};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

        // The child starts with no blocked signals and default handlers, whatever this process
        // (for example a front end waiting for SIGINT) has set up.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t empty, defaults;
        sigemptyset(&empty);
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD})
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<char*> cargv;
        for (const auto& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        std::vector<std::string> env = child_environment();
        std::vector<char*> cenv;
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);

        pid_t pid = -1;
        const int err = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        if (err != 0) {
            close(fds[0]);
            return {127, "cannot start " + argv[0] + ": " + std::strerror(err) + "\n"};
        }

        std::string bytes;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(fds[0]);

        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        int rc;
        if (WIFEXITED(status))
            rc = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            rc = 128 + WTERMSIG(status);
        else
            rc = 127;
        return {rc, decode_tool_output(bytes)};
    }
};

} // namespace

std::shared_ptr<CommandRunner> system_runner() {
    // Never destroyed: detached monitor threads may still ask for it while the program exits.
    static const auto* const runner = new std::shared_ptr<CommandRunner>(std::make_shared<PosixRunner>());
    return *runner;
}

} // namespace corvane
