// Deleting named network namespaces as `ip netns del` does: one, from anywhere (a signal handler
// too), and the ones a process that no longer runs left behind. The names are <prefix><pid>-...;
// shared by the tests' topology and the benchmarks' responder.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace corvane::test {

inline constexpr const char* NETNS_DIR = "/run/netns/";

// Detaches the bind mount that keeps the namespace alive and removes its file. Async-signal-safe
// (two system calls on a fixed buffer); the namespace and its veth pairs disappear once no process
// is left inside.
inline void delete_netns(const char* name) {
    char path[128];
    const std::size_t dir = std::strlen(NETNS_DIR), len = std::strlen(name);
    if (dir + len + 1 > sizeof path)
        return;
    std::memcpy(path, NETNS_DIR, dir);
    std::memcpy(path + dir, name, len + 1);
    umount2(path, MNT_DETACH);
    unlink(path);
}

// The pid in a name <prefix><pid>-..., or 0 when the name is not of that form.
inline pid_t netns_owner(const std::string& name, std::string_view prefix) {
    if (name.rfind(prefix, 0) != 0)
        return 0;
    std::size_t i = prefix.size();
    pid_t pid = 0;
    bool digits = false;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        pid = pid * 10 + (name[i] - '0');
        digits = true;
    }
    return digits && i < name.size() && name[i] == '-' ? pid : 0;
}

// Deletes the namespaces <prefix><pid>-... whose process no longer runs, and those of this process
// that `own_left_over` names (none without it).
inline void delete_leftover_netns(std::string_view prefix,
                                  bool (*own_left_over)(const std::string&) = nullptr) {
    DIR* dir = opendir(NETNS_DIR);
    if (!dir)
        return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        const pid_t pid = netns_owner(name, prefix);
        if (pid == 0)
            continue;
        if (pid == getpid() ? own_left_over && own_left_over(name) : (kill(pid, 0) != 0 && errno == ESRCH))
            stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale)
        delete_netns(name.c_str());
}

} // namespace corvane::test
