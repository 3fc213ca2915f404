// Test helpers: recorded tool output from tests/fixtures, and polling with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvane::test {

// The bytes of tests/fixtures/<relative>; fails the test when it cannot be read.
std::string fixture(const std::string& relative);

// Polls `condition` every few milliseconds until it holds or `limit` has passed.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

} // namespace corvane::test
