/*
 * Reads recorded files byte for byte and polls conditions against a steady-clock deadline, which
 * changes to the wall clock cannot move.
 */
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::test {

std::string fixture(const std::string& relative) {
    const std::string path = std::string(CORVANE_FIXTURES_DIR) + "/" + relative;
    std::ifstream in(path, std::ios::binary);
    // EXPECT does not return, so an unreadable file also yields an empty string.
    EXPECT_TRUE(in.good()) << "cannot read fixture " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Catches a condition that came true during the last sleep.
    return condition();
}

} // namespace corvane::test
