// Deleting a named network namespace as `ip netns del` does, from anywhere, a signal handler too.
// Shared by the tests' topology and the benchmarks' responder.
#pragma once

#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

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

} // namespace corvane::test
