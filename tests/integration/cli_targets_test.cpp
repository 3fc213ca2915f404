// corvane-cli refuses a target that is neither an IPv4 address nor a host name before any tool
// sees it: text such as "-V" would reach traceroute or ping as an option.
#include "support/posix/system.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace corvane
