// Test helpers that run shell commands for set-up (namespaces, firewall rules, servers) and the
// rule for tests that need root and network namespaces.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace corvane::test {

struct ShellResult {
    int rc;
    std::string output; // standard output and standard error
};

// Runs `command` through /bin/sh for test set-up; never for the code under test.
ShellResult shell(const std::string& command);

// Empty when network namespaces can be made here; otherwise the reason why not.
std::string netns_unavailable_reason();

// True when CORVANE_REQUIRE_NETNS=1: a namespace test that cannot run must fail, not skip.
bool netns_required();

} // namespace corvane::test

// Skips the test (or fails it when namespaces are required) when namespaces cannot be made.
#define CORVANE_NEED_NETNS()                                                                              \
    do {                                                                                                  \
        const std::string why_ = ::corvane::test::netns_unavailable_reason();                             \
        if (!why_.empty()) {                                                                              \
            if (::corvane::test::netns_required())                                                        \
                FAIL() << "network namespaces are required (CORVANE_REQUIRE_NETNS=1): " << why_;         \
            GTEST_SKIP() << why_;                                                                         \
        }                                                                                                 \
    } while (0)
