// The CSV log on a disk that fills up: a small tmpfs, mounted in a private mount namespace of a
// thread of this test (root only), so that nothing outside the test ever sees it.
#include "core/history/csv_log.h"

#include "support/common/analysis_support.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes zeros to `path` until the file system has no block left.
void fill_up(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, '\0');
    for (int i = 0; i < 1000 && out; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
}

void full_disk_scenario(const std::filesystem::path& dir) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("corvane-test", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);

    CsvLog log;
    const auto path = dir / "log.csv";
    ASSERT_FALSE(log._ensure_csv(path.string()));
    const std::string header = read_all(path);
    ASSERT_EQ(header, csv_header_line());

    // The disk fills up. The log's last block still has room for part of a batch, not all of it.
    fill_up(dir / "filler");
    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    ASSERT_EQ(fs.f_bavail, 0u);
    const CsvRow row =
        analysis_row("2026-01-02 03:04:05", "198.51.100.7 [1]",
                     "Path: Alert hop loss 25.0% (thr 10.0%).; Localization: loss near destination");
    const std::vector<CsvRow> batch(60, row);
    const auto failed = log.append_rows(batch);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->rfind("Log write failed: ", 0), 0u) << *failed;
    EXPECT_EQ(read_all(path), header) << "a failed batch left part of itself in the log";

    // Space returns: the next row starts on a line of its own, and the loss is told once.
    std::filesystem::remove(dir / "filler");
    const CsvRow next = analysis_row("2026-01-02 03:05:00", "198.51.100.7 [1]", "Path: no loss.");
    EXPECT_FALSE(log.append_rows({next}));
    EXPECT_EQ(read_all(path), header + csv_line(next));
    EXPECT_EQ(log.take_resumed_report(), "Log write resumed: 60 rows were lost");
    EXPECT_EQ(log.take_resumed_report(), std::nullopt);

    umount2(dir.c_str(), MNT_DETACH);
}

TEST(CsvLogFullDisk, ARowReachesTheFileWholeOrNotAtAll) {
    if (geteuid() != 0) {
        if (test::netns_required())
            FAIL() << "root is required (CORVANE_REQUIRE_NETNS=1) to mount a small file system";
        GTEST_SKIP() << "needs root to mount a small file system";
    }
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The namespace and its mount end with the thread.
    std::thread([&] { full_disk_scenario(dir.path()); }).join();
}

} // namespace
} // namespace corvane
