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
#ifdef _WIN32
#include <process.h>
#endif

#include "support/common/fixtures.h"

namespace corvane::test {

inline std::filesystem::path& gui_test_home() {
    static std::filesystem::path home;
    return home;
}

#ifdef _WIN32
// _putenv_s changes the C runtime's copy and the process environment alike; an empty value removes.
inline void set_test_env(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
inline void unset_test_env(const char* name) { _putenv_s(name, ""); }
#else
inline void set_test_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
inline void unset_test_env(const char* name) { unsetenv(name); }
#endif

inline void prepare_gui_test_env() {
#ifdef _WIN32
    const auto dir = std::filesystem::temp_directory_path() /
                     ("corvane-gui-" + std::to_string(_getpid()) + "-" + std::to_string(std::rand()));
    gui_test_home() = dir / "home";
    std::filesystem::create_directories(gui_test_home());
    // The home folder of a Windows user; without APPDATA the settings folder lies in it too.
    set_test_env("USERPROFILE", gui_test_home().string());
#else
    char pattern[] = "/tmp/corvane-gui-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir)
        std::abort();
    gui_test_home() = std::filesystem::path(dir) / "home";
    std::filesystem::create_directories(gui_test_home());
    set_test_env("HOME", gui_test_home().string());
    unset_test_env("XDG_CONFIG_HOME");
#endif
    unset_test_env("APPDATA");
    set_test_env("CORVANE_RDAP_URL", "http://127.0.0.1:9");
    set_test_env("CORVANE_ASN_HTTP_URL", "http://127.0.0.1:9");
    set_test_env("CORVANE_WHOIS_HOST", "127.0.0.1");
    set_test_env("CORVANE_WHOIS_PORT", "9");
    set_test_env("CORVANE_DNS_SERVER", "127.0.0.1:9");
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
