// The history store's own check of its file on disk, with sqlite3 opening the database beside it
// to put everything into the file and damage one page of it.
#include "core/history/history_db.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace corvane {
namespace {

const HistorySeries kHop1{"192.0.2.1 [1]", "192.0.2.1", "198.51.100.1", 1};

// A page damaged while the store runs, one that its writes never touch (the series table's, once
// every series has its id): the store's own check finds it, says so once, keeps the damaged file
// aside and goes on in a new one.
TEST(HistoryDamage, DamageFoundWhileRunningIsToldOnceAndANewDatabaseBegun) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    test::TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    test::ManualClock clock{1'700'000'000.0};
    std::mutex mutex;
    std::vector<std::string> statuses;
    HistoryOptions o;
    o.path = path;
    o.clock = &clock;
    o.mono_clock = &clock.mono();
    o.flush_every = std::chrono::milliseconds(50);
    o.status = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(mutex);
        statuses.push_back(line);
    };
    auto rounds = [&](RoundSink& sink, int n) {
        for (int i = 0; i < n; ++i) {
            sink.add_round(clock.now(), ProbeSample{true, 10, {}});
            clock.advance(1.0);
        }
    };
    auto store = open_history_store(o);
    auto sink = store->sink(kHop1);
    rounds(*sink, 3);
    store->flush();

    // Everything into the database file itself, then the series table's page overwritten.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    int page = 0, page_size = 0;
    sqlite3_exec(
        db, "SELECT rootpage FROM sqlite_master WHERE name='series'",
        [](void* out, int, char** v, char**) { return *static_cast<int*>(out) = std::atoi(v[0]), 0; }, &page,
        nullptr);
    sqlite3_exec(
        db, "PRAGMA page_size", [](void* out, int, char** v, char**) { return *static_cast<int*>(out) = std::atoi(v[0]), 0; },
        &page_size, nullptr);
    sqlite3_close_v2(db);
    ASSERT_GT(page, 1);
    ASSERT_GT(page_size, 0);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(page - 1) * page_size);
        const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    rounds(*sink, 2);
    store->flush();
    store->purge(); // the writer's check, as every purge_every
    rounds(*sink, 2);
    store->purge();
    store.reset();

    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find("was damaged"), std::string::npos) << statuses[0];
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        aside += e.path().filename().string().starts_with("history.db.damaged-") &&
                 !e.path().filename().string().ends_with("-wal") && !e.path().filename().string().ends_with("-shm");
    EXPECT_EQ(aside, 1u);
    // The new database has the rounds after the damage and what the store still held.
    const HistoryRead got = read_history(path, "192.0.2.1", 0, std::int64_t{1} << 40);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.rows.size(), 7u);
}

} // namespace
} // namespace corvane
