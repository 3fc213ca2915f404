// The Windows command runner under a real Windows API (Wine): argument quoting round trips,
// exit codes, merged output, programs that cannot start, system tools taken from the system
// folder only, and pipes that no other child inherits.
#include "core/platform/process.h"
#include "core/probing/discover.h"
#include "core/probing/tool_dialect.h"
#include "support/common/fixtures.h"
#include "windows/win_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvane {
namespace {

using test::helper_exe;
using test::ScratchFolder;
using test::widen;

std::string lines_of(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& v : values)
        text += v + "\n";
    return text;
}

TEST(WindowsRunner, EveryValueArrivesAsOneArgument) {
    const std::vector<std::string> values{
        "plain",
        "two words",
        "",
        "name=Ethernet 2",
        "say \"hi\"",
        "\"",
        "\"\"",
        "trailing\\",
        "C:\\Program Files\\dir with blank\\",
        "\\\\server\\share\\",
        "back\\\"quote",
        "two\\\\\"quotes\\\\",
        "\\",
        "tab\there",
        "end \\\\",
        "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x93\xA1", // Zoë, two CJK letters, an emoji
        "-S",
        "/?",
    };
    Argv argv{helper_exe("corvane_argv_echo")};
    argv.insert(argv.end(), values.begin(), values.end());
    const CommandResult r = run_rc(argv);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, lines_of(values));

    // One value alone, so that no neighbour can hide a quote that leaks into the next argument.
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(run({helper_exe("corvane_argv_echo"), v}), v + "\n");
    }
}

TEST(WindowsRunner, ProgramPathWithBlanks) {
    ScratchFolder dir("dir with blanks");
    const std::string copy = dir.file("echo copy.exe");
    ASSERT_TRUE(CopyFileW(widen(helper_exe("corvane_argv_echo")).c_str(), widen(copy).c_str(), FALSE));
    const CommandResult r = run_rc({copy, "a b", "c"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, "a b\nc\n");
}

TEST(WindowsRunner, ExitCodeAndOneStreamForBothOutputs) {
    for (int code : {0, 1, 3, 255}) {
        const CommandResult r = run_rc({helper_exe("corvane_argv_echo"), "/exit", std::to_string(code)});
        EXPECT_EQ(r.rc, code);
        EXPECT_EQ(r.text, "exit " + std::to_string(code) + "\n");
    }
    const CommandResult mixed = run_rc({helper_exe("corvane_argv_echo"), "/mixed"});
    EXPECT_EQ(mixed.rc, 0);
    EXPECT_EQ(mixed.text, "out 1\nerr 2\nout 3\n");
}

TEST(WindowsRunner, ProgramThatCannotStartIsAFailedCommand) {
    ScratchFolder dir("missing");
    for (const std::string& program :
         {std::string("corvane-no-such-program"), dir.file("absent.exe"), std::string("tracert"), std::string("")}) {
        SCOPED_TRACE(program);
        const CommandResult r = run_rc({program, "-n", "1", "127.0.0.1"});
        EXPECT_NE(r.rc, 0);
        EXPECT_FALSE(r.text.empty()); // says why
        EXPECT_FALSE(windows_dialect().parse_ping(r.text).ok);
        EXPECT_TRUE(windows_dialect().parse_trace(r.text).empty());
    }
    // Wine ships no tracert: the trace finds no hop instead of failing.
    EXPECT_TRUE(discover_hops("127.0.0.1").empty());
}

TEST(WindowsRunner, PingPlantedInTheCurrentFolderIsNotRun) {
    ScratchFolder dir("planted");
    const std::wstring echo = widen(helper_exe("corvane_argv_echo"));
    for (const char* name : {"ping.exe", "plantedtool.exe"})
        ASSERT_TRUE(CopyFileW(echo.c_str(), widen(dir.file(name)).c_str(), FALSE));

    wchar_t old_cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old_cwd);
    ASSERT_TRUE(SetCurrentDirectoryW(widen(dir.path()).c_str()));
    struct Restore {
        const wchar_t* cwd;
        ~Restore() { SetCurrentDirectoryW(cwd); }
    } restore{old_cwd};

    // Other programs are found in the current folder: the planted copies would run.
    EXPECT_EQ(run({"plantedtool", "x"}), "x\n");

    for (const char* name : {"ping", "PING", "ping.exe", "Ping.EXE"}) {
        SCOPED_TRACE(name);
        const std::string text = run({name, "-n", "1", "-w", "900", "127.0.0.1"});
        EXPECT_EQ(text.find("-n\n1\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Reply from 127.0.0.1"), std::string::npos) << text;
    }
}

// A write end that this process makes inheritable must not reach a child of the runner: if it
// did, the pipe would stay open for as long as that child runs.
TEST(WindowsRunner, ChildInheritsNoOtherHandle) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));

    ScratchFolder dir("inherit");
    const std::string marker = dir.file("child-running");
    auto child = std::async(std::launch::async,
                            [&] { return run_rc({helper_exe("corvane_argv_echo"), "/hold", marker}); });
    const bool started = test::wait_until(
        [&] { return GetFileAttributesW(widen(marker).c_str()) != INVALID_FILE_ATTRIBUTES; });

    CloseHandle(write_end);
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD peek_error = GetLastError();
    DeleteFileW(widen(marker).c_str()); // lets the child end
    const CommandResult r = child.get();
    CloseHandle(read_end);

    ASSERT_TRUE(started) << r.text;
    EXPECT_EQ(r.rc, 0) << r.text;
    // With no writer left anywhere, the pipe reads as broken.
    EXPECT_FALSE(peeked) << "the child holds the write end of a pipe that is not its own";
    EXPECT_EQ(peek_error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(WindowsRunner, ConcurrentCommandsKeepTheirOwnOutput) {
    constexpr int kThreads = 4, kRuns = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string value = "thread " + std::to_string(t) + " run " + std::to_string(i);
                const CommandResult r = run_rc({helper_exe("corvane_argv_echo"), value});
                if (r.rc != 0 || r.text != value + "\n")
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace corvane
