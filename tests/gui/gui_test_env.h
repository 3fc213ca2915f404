// Shared set-up of the window tests: a private home folder (so the settings file and the CSV log
// land there), ASN endpoints on a closed loopback port (so no lookup leaves the machine), and the
// QApplication that GoogleTest runs inside.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/common/fixtures.h"

namespace corvane::test {

inline std::filesystem::path& gui_test_home() {
    static std::filesystem::path home;
    return home;
}

inline void prepare_gui_test_env() {
    char pattern[] = "/tmp/corvane-gui-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        std::abort();
    gui_test_home() = std::filesystem::path(dir) / "home";
    std::filesystem::create_directories(gui_test_home());
    setenv("HOME", gui_test_home().c_str(), 1);
    unsetenv("APPDATA");
    unsetenv("XDG_CONFIG_HOME");
    setenv("CORVANE_RDAP_URL", "http://127.0.0.1:9", 1);
    setenv("CORVANE_ASN_HTTP_URL", "http://127.0.0.1:9", 1);
    setenv("CORVANE_WHOIS_HOST", "127.0.0.1", 1);
    setenv("CORVANE_WHOIS_PORT", "9", 1);
    setenv("CORVANE_DNS_SERVER", "127.0.0.1:9", 1);
}

// Polls `condition` while the event loop runs, so that posted completions arrive.
inline bool wait_with_events(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents();
            return condition();
        },
        limit);
}

} // namespace corvane::test

#define CORVANE_GUI_TEST_MAIN()                                                                         \
    int main(int argc, char** argv) {                                                                   \
        corvane::test::prepare_gui_test_env();                                                          \
        QApplication app(argc, argv);                                                                   \
        ::testing::InitGoogleTest(&argc, argv);                                                         \
        const int rc = RUN_ALL_TESTS();                                                                 \
        std::error_code ec;                                                                             \
        std::filesystem::remove_all(corvane::test::gui_test_home().parent_path(), ec);                  \
        return rc;                                                                                      \
    }
