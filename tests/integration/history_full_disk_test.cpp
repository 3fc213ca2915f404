// The history store on a disk that fills up for twenty seconds and then has room again: a small
// tmpfs, mounted in a private mount namespace of a thread of this test (root only), so that
// nothing outside the test ever sees it. Every round sent is stored once, second by second and in
// the minutes, and the store says once that writing failed and once that it resumed.
#include "core/history/history_db.h"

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
#include <map>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

// Writes zeros to `path` until the file system has no block left.
void fill_up(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(4096, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
        out.flush();
}

void full_disk_scenario(const std::filesystem::path& dir) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("corvane-test", dir.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    struct Unmount {
        std::filesystem::path dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};

    // Ten-minute blocks begin at multiples of 600 s: the disk is full across a block's start, so
    // that new rows are needed while nothing can be written.
    const double block_start = 1'700'000'400.0;
    test::ManualClock clock{block_start - 40};
    std::mutex mutex;
    std::vector<std::string> statuses;
    const std::string path = (dir / "history.db").string();
    HistoryOptions o;
    o.path = path;
    o.clock = &clock;
    o.mono_clock = &clock.mono();
    o.flush_every = std::chrono::hours(1); // written when the test flushes, once a second
    o.status = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(mutex);
        statuses.push_back(line);
    };
    std::vector<HistorySeries> series;
    for (int target = 1; target <= 2; ++target)
        for (int hop = 1; hop <= 4; ++hop)
            series.push_back({"198.51.100." + std::to_string(target) + " [1]", "198.51.100." + std::to_string(target),
                              "192.0.2." + std::to_string(hop), hop});
    std::map<HistorySeries, int> sent;
    auto status_count = [&] {
        std::lock_guard<std::mutex> g(mutex);
        return statuses.size();
    };
    {
        auto store = open_history_store(o);
        std::vector<std::shared_ptr<RoundSink>> sinks;
        for (const auto& s : series)
            sinks.push_back(store->sink(s));
        auto seconds = [&](int n) {
            for (int i = 0; i < n; ++i) {
                for (std::size_t k = 0; k < sinks.size(); ++k) {
                    const bool ok = (i + k) % 7 != 0;
                    sinks[k]->add_round(clock.now(), {ok, ok ? std::optional<std::int64_t>(10 + k) : std::nullopt, {}});
                    ++sent[series[k]];
                }
                clock.advance(1.0);
                store->flush();
            }
        };
        seconds(30);
        ASSERT_EQ(status_count(), 0u);

        fill_up(dir / "filler");
        struct statvfs fs {};
        ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
        ASSERT_EQ(fs.f_bavail, 0u);
        seconds(20);
        {
            std::lock_guard<std::mutex> g(mutex);
            ASSERT_EQ(statuses.size(), 1u) << "the full disk was not noticed, or told more than once";
            EXPECT_TRUE(statuses[0].starts_with("History not written: ")) << statuses[0];
        }

        std::filesystem::remove(dir / "filler");
        seconds(30);
        std::lock_guard<std::mutex> g(mutex);
        EXPECT_EQ(statuses.size(), 2u);
        if (statuses.size() >= 2) {
            EXPECT_EQ(statuses[1], HISTORY_RESUMED);
        }
    }
    EXPECT_EQ(status_count(), 2u) << "told again at the end";

    for (const HistorySeries& s : series) {
        SCOPED_TRACE(s.target + " " + s.name);
        const HistoryRead got = read_history(path, s.target, 0, std::int64_t{1} << 40);
        ASSERT_EQ(got.error, "");
        std::map<std::int64_t, int> copies;
        int rounds = 0;
        for (const HistoryRow& r : got.rows)
            if (r.series == s) {
                ++copies[r.second];
                rounds += r.rounds;
            }
        EXPECT_EQ(copies.size(), 80u);
        for (const auto& [second, n] : copies)
            EXPECT_EQ(n, 1) << "second " << second << " is stored " << n << " times";
        EXPECT_EQ(rounds, sent[s]);

        const HistoryRead minutes = read_minutes(path, s, 0, std::int64_t{1} << 40);
        ASSERT_EQ(minutes.error, "");
        int minute_rounds = 0;
        for (const HistoryRow& r : minutes.rows)
            minute_rounds += r.rounds;
        EXPECT_EQ(minute_rounds, sent[s]);
    }
}

TEST(HistoryFullDisk, EveryRoundIsStoredOnceAfterTheDiskWasFull) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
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
