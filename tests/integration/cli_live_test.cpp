// corvane-cli monitor at a terminal: inside a detached tmux session (a real pseudo-terminal) it
// redraws a live table of the targets; in a pipe it prints lines, one more per change of a
// target's state. The target is this machine's loopback address.
#include "core/settings/app_settings.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct Home {
    fs::path dir = fs::temp_directory_path() / ("corvane_live_" + std::to_string(::getpid()));
    Home() {
        fs::remove_all(dir);
        fs::create_directories(dir / ".config" / "Corvane");
        AppSettings settings;
        settings.csv_log_path = (dir / "corvane_log.csv").string();
        ok = !save_settings(settings, (dir / ".config" / "Corvane" / "corvane_settings.json").string());
    }
    ~Home() { fs::remove_all(dir); }
    bool ok = false;
};

std::string monitor_command(const Home& home, const std::string& options) {
    return "env -u APPDATA -u XDG_CONFIG_HOME HOME=" + home.dir.string() + " " + CORVANE_CLI_PATH +
           " monitor 127.0.0.1 --window 10 --interval 0.2 " + options;
}

TEST(CliLive, ATerminalGetsALiveTable) {
    if (test::shell("command -v tmux").rc != 0)
        GTEST_SKIP() << "tmux is not installed";
    Home home;
    ASSERT_TRUE(home.ok);
    // A tmux server of our own, so that nobody else's sessions are touched.
    const std::string tmux = "tmux -L corvane-live-" + std::to_string(::getpid()) + " ";
    struct Server {
        std::string tmux;
        ~Server() { test::shell(tmux + "kill-server 2>/dev/null"); }
    } server{tmux};
    ASSERT_EQ(
        test::shell(tmux + "new-session -d -x 150 -y 40 '" + monitor_command(home, "--duration 60") + "'").rc,
        0);

    std::string screen;
    const bool drawn = test::wait_until(
        [&] {
            screen = test::shell(tmux + "capture-pane -p").output;
            // A full window: the loss column shows 0.0 and the MOS is a LAN's.
            return screen.find("127.0.0.1 [1]  OK  MOS 4.") != std::string::npos &&
                   screen.find("127.0.0.1                    0.0 ") != std::string::npos;
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(drawn) << screen;
    EXPECT_NE(screen.find("Corvane monitor  "), std::string::npos) << screen;
    EXPECT_NE(
        screen.find(" hop address          AS        loss%  last    avg  best worst    p95 jitter mark"),
        std::string::npos)
        << screen;
    EXPECT_NE(screen.find("loss begins at \xE2\x80\x94"), std::string::npos) << screen;
    // The table replaces itself: its header stands once on the screen.
    const auto first = screen.find("Corvane monitor  ");
    EXPECT_EQ(screen.find("Corvane monitor  ", first + 1), std::string::npos) << screen;
}

TEST(CliLive, APipeGetsLinesAndOneLinePerChangeOfState) {
    Home home;
    ASSERT_TRUE(home.ok);
    for (const char* options : {"--duration 5", "--duration 5 --no-live"}) {
        const test::ShellResult r = test::shell(monitor_command(home, options) + " 2>/dev/null");
        EXPECT_EQ(r.rc, 0) << r.output;
        EXPECT_EQ(r.output.find("\x1b["), std::string::npos) << r.output;
        // No sample yet, then a target that answers: each state said once.
        const std::string ok = "127.0.0.1 [1]: state OK, loss begins at \xE2\x80\x94, MOS 4.";
        const auto at = r.output.find(ok);
        EXPECT_NE(at, std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("127.0.0.1 [1]: state OK", at + 1), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("hop\tip\tname\tasn\torg\twinLoss%"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nMOS 4."), std::string::npos) << r.output;
    }
}

} // namespace
} // namespace corvane
