// corvane-cli refuses a target that is neither an IPv4 address nor a host name before any tool
// sees it: text such as "-V" would reach traceroute or ping as an option.
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace corvane {
namespace {

TEST(CliTargets, ATargetThatIsNoHostIsAUsageError) {
    const struct {
        const char* args;
        const char* usage;
    } cases[] = {
        {"trace -V", "usage: corvane-cli trace HOST"},
        {"trace ' -V '", "usage: corvane-cli trace HOST"},
        {"trace 'a b'", "usage: corvane-cli trace HOST"},
        {"ping -V --count 1", "usage: corvane-cli ping IP"},
        {"ping '192.0.2.1;x' --count 1", "usage: corvane-cli ping IP"},
    };
    for (const auto& c : cases) {
        const auto r = test::shell(std::string(CORVANE_CLI_PATH) + " " + c.args + " 2>&1");
        EXPECT_EQ(r.rc, 2) << c.args << ": " << r.output;
        EXPECT_NE(r.output.find(c.usage), std::string::npos) << c.args << ": " << r.output;
    }
}

// A network without a local address is an error, not a silent "Auto" (the home has no settings).
TEST(CliTargets, AMonitorNetworkThatIsNotConfiguredIsAUsageError) {
    const std::string home = "/tmp/corvane_cli_network_" + std::to_string(::getpid());
    for (const char* network : {"Voice", "Internet"}) {
        const auto r = test::shell("env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home + " " + CORVANE_CLI_PATH +
                                   " monitor 127.0.0.1 --duration 1 --network " + network + " 2>&1");
        EXPECT_EQ(r.rc, 2) << r.output;
        EXPECT_NE(
            r.output.find(std::string("--network ") + network + ": no " + network + " network is configured"),
            std::string::npos)
            << r.output;
    }
    test::shell("rm -rf " + home);
}

} // namespace
} // namespace corvane
