// A history database written before measured times were kept (no `fine` cells, no unrounded
// minute figures): it is read as it was, and a store that writes to it adds the new columns and
// keeps its new rounds unrounded beside the old ones.
#include "core/history/history_db.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <string>

namespace corvane {
namespace {

const HistorySeries kHop1{"192.0.2.1 [1]", "192.0.2.1", "198.51.100.1", 1};

// The tables as the first version made them, with one second (a reply of 12 ms) at `second` and
// one minute (mean 11.5) before its block.
void write_old_database(const std::string& path, std::int64_t second) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The minute lies before the seconds kept, as the store keeps them.
    const std::int64_t block = second / 600 * 600, minute = block - 60;
    // One round, none lost, code 13 (12 ms), little-endian, at its place in the block.
    const unsigned bits = (1u << 13) | 13u;
    std::string cells(1200, '\0');
    cells[static_cast<std::size_t>(second - block) * 2] = static_cast<char>(bits & 0xFF);
    cells[static_cast<std::size_t>(second - block) * 2 + 1] = static_cast<char>(bits >> 8);
    const std::string sql =
        "CREATE TABLE series(id INTEGER PRIMARY KEY, target TEXT NOT NULL, host TEXT NOT NULL,"
        " name TEXT NOT NULL, hop INTEGER NOT NULL, UNIQUE(target, name, hop));"
        "CREATE TABLE segments(id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL);"
        "CREATE TABLE seconds(id INTEGER PRIMARY KEY, series INTEGER NOT NULL,"
        " segment INTEGER NOT NULL, start INTEGER NOT NULL, cells BLOB NOT NULL);"
        "CREATE UNIQUE INDEX seconds_key ON seconds(series, start, segment);"
        "CREATE TABLE minutes(series INTEGER NOT NULL, segment INTEGER NOT NULL,"
        " minute INTEGER NOT NULL, rounds INTEGER NOT NULL, lost INTEGER NOT NULL, min_ms INTEGER,"
        " mean_ms REAL, max_ms INTEGER, p95_ms REAL, PRIMARY KEY(series, minute, segment)) WITHOUT ROWID;"
        "CREATE TABLE events(id INTEGER PRIMARY KEY, target TEXT NOT NULL, host TEXT NOT NULL,"
        " at INTEGER NOT NULL, kind TEXT NOT NULL, hop INTEGER NOT NULL, name TEXT NOT NULL, text TEXT NOT "
        "NULL);"
        "INSERT INTO series VALUES(1, '192.0.2.1 [1]', '192.0.2.1', '198.51.100.1', 1);"
        "INSERT INTO segments VALUES(1, " +
        std::to_string((minute - 3600) * 1000) +
        ");"
        "INSERT INTO minutes VALUES(1, 1, " +
        std::to_string(minute) + ", 4, 1, 11, 11.5, 12, 12.0);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO seconds(series, segment, start, cells) VALUES(1, 1, ?, ?)",
                                 -1, &ins, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(ins, 1, block);
    sqlite3_bind_blob(ins, 2, cells.data(), static_cast<int>(cells.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_finalize(ins);
    sqlite3_close(db);
}

TEST(HistoryUpgrade, AnOlderDatabaseReadsAsBeforeAndTakesMeasuredRounds) {
    test::TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    test::ManualClock clock{1'700'000'000.0};
    const std::int64_t old_second = epoch_second(clock.now()) - 30;
    write_old_database(path, old_second);

    const auto rows_of = [&] { return read_history(path, "192.0.2.1", 0, std::int64_t{1} << 40); };
    HistoryRead before = rows_of();
    ASSERT_EQ(before.error, "");
    ASSERT_EQ(before.rows.size(), 2u);
    EXPECT_EQ(before.rows[0].period, 60);
    EXPECT_EQ(before.rows[0].mean_ms, 11.5);
    EXPECT_EQ(before.rows[0].min_exact_ms, std::nullopt);
    EXPECT_EQ(before.rows[1].second, old_second);
    EXPECT_EQ(before.rows[1].mean_ms, 12.0);

    std::vector<std::string> statuses;
    std::mutex mutex;
    {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        o.flush_every = std::chrono::milliseconds(50);
        o.status = [&](const std::string& line) {
            std::lock_guard<std::mutex> g(mutex);
            statuses.push_back(line);
        };
        auto store = open_history_store(std::move(o));
        auto sink = store->sink(kHop1);
        sink->add_round(clock.now(), ProbeSample{true, 20, {}, false, 20.4});
        clock.advance(1.0);
        store->flush();
    }
    EXPECT_EQ(statuses, std::vector<std::string>{}) << "the database was neither moved aside nor refused";
    const HistoryRead after = rows_of();
    ASSERT_EQ(after.error, "");
    ASSERT_GE(after.rows.size(), 3u);
    EXPECT_EQ(after.rows[0].mean_ms, 11.5);
    bool old_seen = false, new_seen = false;
    for (const HistoryRow& r : after.rows) {
        if (r.period == 1 && r.second == old_second) {
            old_seen = true;
            EXPECT_EQ(r.mean_ms, 12.0);
        } else if (r.period == 1) {
            new_seen = true;
            ASSERT_TRUE(r.mean_ms);
            EXPECT_NEAR(*r.mean_ms, 20.4, 1.0 / SecondSlot::kFineSteps);
        }
    }
    EXPECT_TRUE(old_seen && new_seen);
}

} // namespace
} // namespace corvane
