// Administrator test on POSIX systems: effective uid 0, or CAP_NET_ADMIN in the effective
// capability set (read from /proc/self/status, so no capability library is needed).
#include "core/platform/admin.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

namespace corvane {

namespace {
constexpr int CAP_NET_ADMIN_BIT = 12;
}

bool is_admin() {
    if (geteuid() == 0)
        return true;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0)
            continue;
        try {
            const std::uint64_t caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> CAP_NET_ADMIN_BIT) & 1u;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

} // namespace corvane
