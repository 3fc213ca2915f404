// The system command runner against real child processes.
#include "core/platform/process.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using corvane::test::wait_until;
using namespace std::chrono_literals;

namespace {

CommandResult sh(const std::string& script) { return run_rc({"/bin/sh", "-c", script}); }

} // namespace

TEST(Runner, OutputAndErrorsArriveInTheOrderWritten) {
    // Each write is a separate system call on the one shared pipe.
    const CommandResult r = sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2; printf tail");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "out1\nerr1\nout2\nerr2\ntail");
    EXPECT_EQ(run({"/bin/sh", "-c", "echo x; echo y >&2"}), "x\ny\n");
}

TEST(Runner, ExitCodes) {
    struct Case {
        const char* script;
        int rc;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"echo partial; exit 255", 255}, {"kill -KILL $$", 128 + 9}};
    for (const auto& c : cases)
        EXPECT_EQ(sh(c.script).rc, c.rc) << c.script;
    EXPECT_EQ(sh("echo partial; exit 7").text, "partial\n");
}

TEST(Runner, LineEndsAndInvalidUtf8) {
    struct Case {
        const char* printf_format; // octal escapes as printf(1) reads them
        const char* text;
    };
    const Case cases[] = {
        {"a\\r\\nb\\r\\n", "a\nb\n"},                 // CR LF
        {"a\\rb\\rc", "a\nb\nc"},                     // lone CR
        {"a\\r\\r\\nb\\n\\r", "a\n\nb\n\n"},          // CR then CR LF; LF then CR
        {"x\\377y\\303\\251z\\300\\257!", "xy\xC3\xA9z!"}, // 0xFF and an overlong form dropped, é kept
        {"\\344\\275\\240\\r\\n\\355\\240\\200.", "\xE4\xBD\xA0\n."}, // a surrogate dropped
        {"cut \\342\\202", "cut "},                   // a sequence cut off at the end
    };
    for (const auto& c : cases) {
        const CommandResult r = run_rc({"printf", c.printf_format});
        EXPECT_EQ(r.rc, 0) << c.printf_format;
        EXPECT_EQ(r.text, c.text) << c.printf_format;
    }
}

TEST(Runner, ArgumentsReachTheProgramUnchangedAndNoShellRuns) {
    const std::string tricky[] = {"a b", "$(echo no)", "';' \"x\"", "*", "", "\\", "tab\there", "\xC3\xA9"};
    Argv argv{"printf", "[%s]"};
    std::string expected;
    for (const auto& a : tricky) {
        argv.push_back(a);
        expected += "[" + a + "]";
    }
    EXPECT_EQ(run(argv), expected);
}

TEST(Runner, ChildReadsAnEmptyInputInsteadOfWaitingForOurs) {
    // cat ends at once on end of input; it would wait forever on an inherited terminal or pipe.
    const CommandResult r = run_rc({"cat"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "");
}

TEST(Runner, MissingProgramFailsWithoutResultLines) {
    for (const char* program : {"corvane-no-such-program", "/nonexistent/dir/ping", "/dev/null"}) {
        const CommandResult r = run_rc({program, "-n", "1", "127.0.0.1"});
        EXPECT_NE(r.rc, 0) << program;
        // Neither dialect reads a hop or a reply out of the text.
        for (const ToolDialect* d : {&linux_dialect(), &windows_dialect()}) {
            EXPECT_TRUE(d->parse_trace(r.text).empty()) << program << ": " << r.text;
            EXPECT_FALSE(d->parse_ping(r.text).ok) << program << ": " << r.text;
        }
    }
    EXPECT_NE(run_rc({}).rc, 0);
}

// Fifty runs at once, while other runs that stay alive are started in between. Were any pipe end
// inherited by a concurrently spawned child, the run that owns it would not see its end of output
// until that child ended: the holders end only when the test lets them, so a leak shows up as runs
// that miss the deadline instead of a hang.
TEST(Runner, FiftyConcurrentRunsAllFinishWhileOtherChildrenLive) {
    char dir_template[] = "/tmp/corvane-runner-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string release = std::string(dir_template) + "/release";
    const std::string hold = "while [ ! -e '" + release + "' ]; do sleep 0.05; done; echo released";

    constexpr int kRuns = 50, kRounds = 4, kHolders = 4;
    std::atomic<int> finished{0}, wrong{0};
    std::atomic<int> holders_done{0};
    std::vector<std::thread> threads;

    auto start_holders = [&] {
        for (int h = 0; h < kHolders; ++h) {
            threads.emplace_back([&] {
                if (run({"/bin/sh", "-c", hold}) == "released\n")
                    ++holders_done;
            });
        }
    };
    for (int i = 0; i < kRuns; ++i) {
        if (i == kRuns / 2)
            start_holders(); // while the first half is spawning and reading
        threads.emplace_back([&, i] {
            for (int k = 0; k < kRounds; ++k) {
                const std::string mine = "run " + std::to_string(i) + "." + std::to_string(k);
                const CommandResult r = run_rc({"/bin/sh", "-c", "echo \"$0\"; echo \"$0\" >&2", mine});
                if (r.rc != 0 || r.text != mine + "\n" + mine + "\n")
                    ++wrong;
            }
            ++finished;
        });
    }

    const bool all_finished = wait_until([&] { return finished.load() == kRuns; }, 120s);
    EXPECT_TRUE(all_finished) << finished.load() << " of " << kRuns << " runs finished while other children lived";
    EXPECT_EQ(wrong.load(), 0);

    // Release the holders in every case, so that nothing is left hanging.
    std::FILE* f = std::fopen(release.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(holders_done.load(), kHolders);
    std::remove(release.c_str());
    rmdir(dir_template);
}
