#include "support/posix/system.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace corvane::test {

ShellResult shell(const std::string& command) {
    ShellResult r{-1, {}};
    FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int status = pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string netns_unavailable_reason() {
    if (geteuid() != 0)
        return "network namespace tests need root";
    const std::string probe = "corvane_probe_" + std::to_string(getpid());
    auto r = shell("ip netns add " + probe + " && ip netns del " + probe);
    if (r.rc != 0)
        return "cannot create a network namespace: " + r.output;
    return {};
}

bool netns_required() {
    const char* v = std::getenv("CORVANE_REQUIRE_NETNS");
    return v && std::string(v) == "1";
}

} // namespace corvane::test
