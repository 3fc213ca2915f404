// corvane-cli monitor without --duration runs until it is stopped: as the service runs it, then
// SIGTERM, SIGINT or SIGHUP ends it with the final tables and exit 0.
#include "core/history/history_db.h"

#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also used for polling while the monitor still writes: it returns what is there so far, and an
// empty string for a file that does not exist yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The number in the "sent" column of hop 1's row in the final hop table, or -1 without that row.
long long hop_one_sent(const std::string& output) {
    // The column is found by its name in the header, so columns can be added or moved without a
    // change here.
    const auto header = output.find("hop\tip\tname\tasn\torg\twinLoss%");
    if (header == std::string::npos)
        return -1;
    std::istringstream lines(output.substr(header));
    std::string line;
    std::getline(lines, line);
    std::vector<std::string> columns;
    {
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, '\t');)
            columns.push_back(c);
    }
    // Hop 1 must follow the header directly. The tab in "1\t" keeps a row for hop 10 from passing
    // as hop 1.
    if (!std::getline(lines, line) || !line.starts_with("1\t"))
        return -1;
    std::vector<std::string> row;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, '\t');)
        row.push_back(c);
    // Reading cells with getline() yields no cell for an empty last column, so the row can be
    // shorter than the header; both lengths bound the loop.
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i)
        if (columns[i] == "sent")
            return std::stoll(row[i]);
    return -1;
}

// SIGTERM (the service manager's stop), SIGINT (Ctrl-C) and SIGHUP (the terminal or the ssh
// session closing) all end it the same way.
class CliMonitorStop : public ::testing::TestWithParam<int> {};

// Runs once for each signal in the list at the end of the file.
TEST_P(CliMonitorStop, RunsWithoutDurationUntilTheSignalThenPrintsTheTables) {
    const int signal = GetParam();
    // The process id and the signal number keep runs side by side from sharing, and deleting, one
    // folder.
    const fs::path home = fs::temp_directory_path() /
                          ("corvane_cli_stop_" + std::to_string(::getpid()) + "_" + std::to_string(signal));
    fs::remove_all(home);
    fs::create_directories(home);
    // An ASSERT or FAIL returns from the test early; the destructor removes the folder on those
    // paths too.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    const fs::path out = home / "monitor.out";

    // `env` replaces itself with corvane-cli and keeps its process id, so the signal sent to `pid`
    // below reaches the monitor itself.
    const pid_t pid = corvane::test::spawn_server({"env", "-u", "APPDATA", "-u", "XDG_CONFIG_HOME",
                                                   "HOME=" + home.string(), CORVANE_CLI_PATH, "monitor",
                                                   "127.0.0.1", "--window", "5", "--interval", "0.2"},
                                                  out.string());
    ASSERT_GT(pid, 0);
    int status = 0;
    bool exited = false;
    // It must not end by itself; the first analysis line shows that it ticks.
    const bool ticking = corvane::test::wait_until(
        [&] {
            // With WNOHANG, waitpid() gives 0 while the child runs and its id once it has ended.
            // That second answer also reaps the child, so it can be had just once and is kept in
            // `exited`.
            exited = waitpid(pid, &status, WNOHANG) == pid;
            return exited || read_file(out).find("] 127.0.0.1 [1]: ") != std::string::npos;
        },
        60s);
    // The child is already reaped here. Going on would signal an id that the system may have given
    // to another process.
    if (exited)
        FAIL() << "monitor ended by itself with status " << status << ":\n" << read_file(out);
    ASSERT_EQ(kill(pid, signal), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string output = read_file(out);
    // A timeout of the wait above is reported here, after the monitor has ended. Asserting it
    // before the kill would return from the test and leave the monitor running.
    EXPECT_TRUE(ticking) << output;
    // A process that does not handle the signal is killed by it and has no exit status; the
    // message then names the signal.
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                             : std::string())
                                   << "\n"
                                   << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    // The helper's -1 for a missing table or row fails this as well.
    EXPECT_GE(hop_one_sent(output), 1) << output;
}

// A second monitor on the database the first is writing says so in one line naming the file and
// keeps nothing there: every second of the target is stored once.
TEST(CliMonitorHistory, ASecondMonitorOnTheSameDatabaseKeepsNothingThere) {
    if (!corvane::history_supported())
        GTEST_SKIP() << "built without SQLite";
    const fs::path home = fs::temp_directory_path() / ("corvane_cli_twice_" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{home};
    const std::string db = (home / "shared.db").string();
    // Both monitors share the home and the database and differ in `extra`: the first gets no
    // duration and runs until the signal, the second ends after 3 seconds.
    auto monitor = [&](const fs::path& out, std::vector<std::string> extra) {
        std::vector<std::string> args{"env",         "-u", "APPDATA", "-u", "XDG_CONFIG_HOME", "HOME=" + home.string(),
                                      CORVANE_CLI_PATH, "monitor", "127.0.0.1", "--interval", "0.2",
                                      "--history", db,  "--no-live"};
        args.insert(args.end(), extra.begin(), extra.end());
        return corvane::test::spawn_server(args, out.string());
    };
    const fs::path first_out = home / "first.out", second_out = home / "second.out";
    const pid_t first = monitor(first_out, {});
    ASSERT_GT(first, 0);
    int status = 0;
    // The second monitor has to find the database in use, so it starts after the first has created
    // the file.
    ASSERT_TRUE(corvane::test::wait_until([&] { return fs::exists(db); }, 60s))
        << read_file(first_out);
    const pid_t second = monitor(second_out, {"--duration", "3"});
    ASSERT_GT(second, 0);
    // The first keeps running for the whole life of the second. Being unable to keep the history
    // is no failure: the second still exits with 0.
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(second_out);
    ASSERT_EQ(kill(first, SIGTERM), 0);
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(first_out);

    const std::string said = read_file(second_out);
    const std::string line = "History not kept: " + db + ": in use by another monitor (" + db + ".lock is held)\n";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    // The first and the last occurrence are the same one, so the message stands once and is not
    // repeated for each round.
    EXPECT_EQ(said.find("History not kept"), said.rfind("History not kept")) << said;
    EXPECT_EQ(read_file(first_out).find("History not"), std::string::npos) << read_file(first_out);

    // The upper bound, 2 to the power of 40 seconds, lies far beyond today's Unix time of about
    // 1.7 billion, so the range leaves out no stored second.
    const corvane::HistoryRead got = corvane::read_history(db, "127.0.0.1", 0, std::int64_t{1} << 40);
    ASSERT_EQ(got.error, "");
    // With no rows, the count below would pass without having compared anything.
    ASSERT_FALSE(got.rows.empty());
    // Counts rows per series and second; had both monitors written, a second they shared could
    // show up with 2.
    std::map<std::pair<std::string, std::int64_t>, int> copies;
    for (const corvane::HistoryRow& r : got.rows)
        ++copies[{r.series.name, r.second}];
    for (const auto& [key, n] : copies)
        EXPECT_EQ(n, 1) << key.first << " at " << key.second << " is stored " << n << " times";
}

INSTANTIATE_TEST_SUITE_P(Signals, CliMonitorStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // GoogleTest needs a distinct name for each instance. The last branch
                             // takes whatever is neither SIGTERM nor SIGINT, so a further signal
                             // in the list needs a branch of its own.
                             return std::string(info.param == SIGTERM  ? "sigterm"
                                                : info.param == SIGINT ? "sigint"
                                                                       : "sighup");
                         });

} // namespace
