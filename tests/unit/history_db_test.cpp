#include "core/history/history_db.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace corvane {
namespace {

using test::ManualClock;
using test::TempDir;

class HistoryDb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!history_supported())
            GTEST_SKIP() << "built without SQLite";
    }

    std::unique_ptr<HistoryStore> open(std::int64_t seconds_kept = 48 * 3600,
                                       std::int64_t minutes_kept = 90 * 86400) {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        o.seconds_kept = seconds_kept;
        o.minutes_kept = minutes_kept;
        o.flush_every = std::chrono::milliseconds(50);
        o.status = [this](const std::string& line) {
            std::lock_guard<std::mutex> g(mutex);
            statuses.push_back(line);
        };
        return open_history_store(std::move(o));
    }

    // One round a second for `n` seconds through `sink`, the clocks moving on after each.
    void rounds(RoundSink& sink, int n, std::int64_t rtt = 10, bool ok = true) {
        for (int i = 0; i < n; ++i) {
            sink.add_round(clock.now(),
                           ProbeSample{ok, ok ? std::optional<std::int64_t>(rtt) : std::nullopt, {}});
            clock.advance(1.0);
        }
    }

    HistoryRead read(const std::string& target, std::int64_t from = 0,
                     std::int64_t to = std::int64_t{1} << 40) {
        return read_history(path, target, from, to);
    }

    TempDir dir;
    std::string path = (dir.path() / "history.db").string();
    ManualClock clock{1'700'000'000.0};
    std::mutex mutex;
    std::vector<std::string> statuses; // guarded by mutex
};

const HistorySeries kHop1{"192.0.2.1 [1]", "192.0.2.1", "198.51.100.1", 1};
const HistorySeries kHop2{"192.0.2.1 [1]", "192.0.2.1", "192.0.2.1", 2};
const HistorySeries kSip{"192.0.2.1 [1]", "192.0.2.1", "SIP UDP 192.0.2.10:5060", 0};
const HistorySeries kOther{"203.0.113.5 [1]", "203.0.113.5", "203.0.113.5", 1};

TEST_F(HistoryDb, RoundsOfEachSeriesAreReadBackByTargetOrHostAcrossRuns) {
    const std::int64_t t0 = epoch_second(clock.now());
    {
        auto store = open();
        auto hop1 = store->sink(kHop1), hop2 = store->sink(kHop2), sip = store->sink(kSip),
             other = store->sink(kOther);
        for (int i = 0; i < 5; ++i) {
            const WallTime at = clock.now();
            hop1->add_round(at, {true, 12, {}});
            hop2->add_round(
                at, {i % 2 == 0, i % 2 == 0 ? std::optional<std::int64_t>(30 + i) : std::nullopt, {}});
            sip->add_round(at, {true, 40, "200"});
            other->add_round(at, {true, 7, {}});
            clock.advance(1.0);
        }
    }
    // The next run, after a pause of a minute.
    clock.advance(60.0);
    const std::int64_t t1 = epoch_second(clock.now());
    {
        auto store = open();
        auto hop1 = store->sink(kHop1);
        rounds(*hop1, 3, 15);
        store->flush();
        EXPECT_EQ(read("192.0.2.1 [1]").rows.size(), 5u * 3 + 3)
            << "flushed rows are there while the run goes on";
    }

    for (const std::string target : {"192.0.2.1 [1]", "192.0.2.1"}) {
        SCOPED_TRACE(target);
        const HistoryRead got = read(target);
        ASSERT_EQ(got.error, "");
        ASSERT_EQ(got.rows.size(), 5u * 3 + 3);
        // By hop number (the SIP probe has none), then as it happened.
        std::vector<std::string> names;
        for (const HistoryRow& r : got.rows)
            if (names.empty() || names.back() != r.series.name)
                names.push_back(r.series.name);
        EXPECT_EQ(names, (std::vector<std::string>{kSip.name, kHop1.name, kHop2.name}));
        std::vector<std::int64_t> hop1_seconds;
        for (const HistoryRow& r : got.rows) {
            EXPECT_EQ(r.period, 1);
            EXPECT_EQ(r.rounds, 1);
            if (r.series == kHop1) {
                hop1_seconds.push_back(r.second);
                EXPECT_EQ(r.mean_ms, r.second < t1 ? 12.0 : 15.0);
            }
            if (r.series == kHop2) {
                EXPECT_EQ(r.lost, (r.second - t0) % 2 == 1 ? 1 : 0) << r.second;
            }
        }
        EXPECT_EQ(hop1_seconds,
                  (std::vector<std::int64_t>{t0, t0 + 1, t0 + 2, t0 + 3, t0 + 4, t1, t1 + 1, t1 + 2}));
    }
    // A range, and a target that is not there.
    EXPECT_EQ(read("192.0.2.1", t0 + 1, t0 + 3).rows.size(), 2u * 3);
    EXPECT_EQ(read("198.51.100.99").rows.size(), 0u);
    EXPECT_EQ(read("203.0.113.5").rows.size(), 5u);
}

TEST_F(HistoryDb, WallClockStepsNeitherLoseNorMixRounds) {
    const std::int64_t t0 = epoch_second(clock.now());
    auto store = open(3600, 86400);
    auto sink = store->sink(kHop1);
    rounds(*sink, 10, 10);
    // A year ahead (a bad time answer), recorded for a while, then corrected.
    clock.set(static_cast<double>(t0 + 10 + 365 * 86400));
    rounds(*sink, 10, 20);
    clock.set(static_cast<double>(t0 + 20));
    rounds(*sink, 10, 30);
    // Set back by ten seconds: these seconds were recorded already and must stay apart.
    clock.set(static_cast<double>(t0 + 20));
    rounds(*sink, 10, 40);
    store->purge();
    store.reset();

    const HistoryRead got = read("192.0.2.1");
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.rows.size(), 40u);
    std::vector<std::int64_t> segments;
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
        const HistoryRow& r = got.rows[i];
        EXPECT_EQ(r.rounds, 1) << i;
        // Each stretch with its own times, in the order it was recorded.
        const std::int64_t stretch = static_cast<std::int64_t>(i) / 10, k = static_cast<std::int64_t>(i) % 10;
        EXPECT_EQ(r.mean_ms, 10.0 * static_cast<double>(stretch + 1)) << i;
        const std::int64_t want[] = {t0 + k, t0 + 10 + 365 * 86400 + k, t0 + 20 + k, t0 + 20 + k};
        EXPECT_EQ(r.second, want[stretch]) << i;
        if (segments.empty() || segments.back() != r.segment)
            segments.push_back(r.segment);
    }
    EXPECT_EQ(segments.size(), 4u);
    EXPECT_TRUE(std::is_sorted(segments.begin(), segments.end()));
}

TEST_F(HistoryDb, MinutesOutliveSecondsAndBothAreDeletedPastTheirLimits) {
    const std::int64_t t0 = epoch_second(clock.now());
    const std::int64_t minute0 = t0 / 60 * 60;
    auto store = open(3600, 3 * 3600);
    auto sink = store->sink(kHop1);
    // One minute: two lost, then 10, 20, ... 100 ms.
    clock.set(static_cast<double>(minute0 + 60));
    rounds(*sink, 2, 0, false);
    for (std::int64_t rtt = 10; rtt <= 100; rtt += 10)
        rounds(*sink, 1, rtt);
    clock.advance(120.0);
    store->flush();
    EXPECT_EQ(read("192.0.2.1").rows.size(), 12u) << "seconds while they are kept";

    // Past the hour of seconds (deleted by whole blocks of ten minutes).
    clock.advance(2 * 3600.0);
    store->purge();
    HistoryRead got = read("192.0.2.1");
    ASSERT_EQ(got.rows.size(), 1u);
    const HistoryRow& m = got.rows[0];
    EXPECT_EQ(m.period, 60);
    EXPECT_EQ(m.second, minute0 + 60);
    EXPECT_EQ(m.rounds, 12);
    EXPECT_EQ(m.lost, 2);
    EXPECT_EQ(m.min_ms, 10);
    EXPECT_EQ(m.max_ms, 100);
    EXPECT_EQ(m.mean_ms, 55.0);
    EXPECT_EQ(m.p95_ms, 95.5);

    clock.advance(3 * 3600.0);
    store->purge();
    EXPECT_EQ(read("192.0.2.1").rows.size(), 0u);
}

// Times measured finer than whole milliseconds are kept so, second by second and in the minutes;
// whole milliseconds read back as they always did.
TEST_F(HistoryDb, MeasuredTimesAreKeptUnroundedInSecondsAndMinutes) {
    const std::int64_t minute0 = epoch_second(clock.now()) / 60 * 60;
    clock.set(static_cast<double>(minute0 + 60));
    auto store = open(3600, 3 * 3600);
    auto measured = store->sink(kHop1), whole = store->sink(kHop2);
    for (int i = 0; i < 10; ++i) {
        const double exact = i % 2 ? 39.6 : 40.2;
        measured->add_round(clock.now(), ProbeSample{true, static_cast<std::int64_t>(exact), {}, false, exact});
        whole->add_round(clock.now(), ProbeSample{true, 12, {}});
        clock.advance(1.0);
    }
    clock.advance(120.0);
    store->flush();
    constexpr double kStep = 1.0 / SecondSlot::kFineSteps;
    HistoryRead got = read("192.0.2.1");
    ASSERT_EQ(got.rows.size(), 20u);
    for (const HistoryRow& r : got.rows) {
        ASSERT_TRUE(r.mean_ms);
        if (r.series == kHop1)
            EXPECT_NEAR(*r.mean_ms, (r.second - minute0) % 2 ? 39.6 : 40.2, kStep) << r.second;
        else
            EXPECT_EQ(r.mean_ms, 12.0);
    }
    const auto range = read_series_range(path, kHop1, minute0 + 60, minute0 + 61);
    ASSERT_TRUE(range && range->seconds[0].rtt_ms());
    EXPECT_EQ(range->seconds[0].rtt(), 40);
    EXPECT_NEAR(*range->seconds[0].rtt_ms(), 40.2, kStep);

    // Past the seconds kept: the minute's unrounded mean, least and greatest beside its whole ones.
    clock.advance(2 * 3600.0);
    store->purge();
    got = read("192.0.2.1");
    ASSERT_EQ(got.rows.size(), 2u);
    const HistoryRow& m = got.rows[0].series == kHop1 ? got.rows[0] : got.rows[1];
    EXPECT_EQ(m.period, 60);
    ASSERT_TRUE(m.mean_ms && m.min_exact_ms && m.max_exact_ms);
    EXPECT_NEAR(*m.mean_ms, 39.9, 1e-9);
    EXPECT_NEAR(*m.min_exact_ms, 39.6, 1e-9);
    EXPECT_NEAR(*m.max_exact_ms, 40.2, 1e-9);
    EXPECT_EQ(m.min_ms, 39);
    EXPECT_EQ(m.max_ms, 40);
    const HistoryRow& w = got.rows[0].series == kHop1 ? got.rows[1] : got.rows[0];
    EXPECT_EQ(w.mean_ms, 12.0);
    EXPECT_EQ(w.min_exact_ms, std::nullopt) << "nothing finer was measured";
    // The timeline spreads the minute at its unrounded mean.
    const auto spread = read_timeline_range(path, kHop1, minute0 + 60, minute0 + 120);
    ASSERT_TRUE(spread && spread->seconds[0].rtt_ms());
    EXPECT_NEAR(*spread->seconds[0].rtt_ms(), 39.9, kStep);
}

TEST_F(HistoryDb, ATimelineRangeSpreadsMinutesBeforeTheKeptSecondsAndTakesSecondsAfter) {
    clock.advance(static_cast<double>(60 - epoch_second(clock.now()) % 60));
    const std::int64_t t0 = epoch_second(clock.now());
    auto store = open(48 * 3600, 90 * 86400);
    auto sink = store->sink(kHop1);
    SeriesRange want;
    want.first = t0;
    auto expect = [&](std::int64_t second, bool ok, std::optional<std::int64_t> rtt) {
        want.seconds.resize(static_cast<std::size_t>(second - t0 + 1));
        want.seconds.back().add(ok, rtt);
    };
    // The first minute: twelve rounds 5 s apart, two lost, then 10 ... 100 ms (a mean of 55 ms).
    for (int i = 0; i < 12; ++i) {
        const bool ok = i >= 2;
        const std::int64_t rtt = 10 * (i - 1);
        sink->add_round(clock.now(), {ok, ok ? std::optional<std::int64_t>(rtt) : std::nullopt, {}});
        expect(t0 + 5 * i, ok, ok ? std::optional<std::int64_t>(55) : std::nullopt);
        clock.advance(5.0);
    }
    // Then four days of one round a minute, the second hour of the first day lost.
    const int minutes = 4 * 1440;
    for (int i = 1; i <= minutes; ++i) {
        const std::int64_t at = epoch_second(clock.now());
        const bool ok = i < 60 || i >= 120;
        const std::optional<std::int64_t> rtt = ok ? std::optional<std::int64_t>(20 + i % 7) : std::nullopt;
        sink->add_round(clock.now(), {ok, rtt, {}});
        expect(at, ok, rtt);
        clock.advance(60.0);
    }
    const std::int64_t end = epoch_second(clock.now());
    clock.advance(3600.0);
    store->flush();
    store->purge();

    // The first two days are minutes only by now, the last two still seconds.
    const HistoryRead rows = read("192.0.2.1", t0, end);
    ASSERT_TRUE(rows.error.empty()) << rows.error;
    ASSERT_FALSE(rows.rows.empty());
    EXPECT_EQ(rows.rows.front().period, 60);
    EXPECT_EQ(rows.rows.back().period, 1);

    const auto got = read_timeline_range(path, kHop1, t0, end);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, t0);
    ASSERT_EQ(got->seconds.size(), static_cast<std::size_t>(end - t0));
    want.seconds.resize(got->seconds.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < want.seconds.size(); ++i)
        if (!(got->seconds[i] == want.seconds[i]) && differ++ < 5)
            ADD_FAILURE() << "second " << t0 + static_cast<std::int64_t>(i) << ": "
                          << got->seconds[i].rounds() << " rounds, " << got->seconds[i].lost()
                          << " lost; want " << want.seconds[i].rounds() << ", " << want.seconds[i].lost();
    EXPECT_EQ(differ, 0u);

    // A range that begins inside a minute holds only that minute's later seconds.
    const auto part = read_timeline_range(path, kHop1, t0 + 3, t0 + 63);
    ASSERT_TRUE(part);
    ASSERT_EQ(part->seconds.size(), 60u);
    EXPECT_EQ(part->seconds[0].rounds(), 0);
    EXPECT_EQ(part->seconds[2].lost(), 1); // t0 + 5
    EXPECT_EQ(part->seconds[7].rounds(), 1);
    EXPECT_EQ(part->seconds[7].rtt(), 55);
    EXPECT_EQ(part->seconds[57].rounds(), 1); // the next minute's round

    // The minute reader: the aggregates, whole minutes in [from, to).
    const HistoryRead first = read_minutes(path, kHop1, t0, t0 + 120);
    ASSERT_TRUE(first.error.empty()) << first.error;
    ASSERT_EQ(first.rows.size(), 2u);
    EXPECT_EQ(first.rows[0].second, t0);
    EXPECT_EQ(first.rows[0].period, 60);
    EXPECT_EQ(first.rows[0].rounds, 12);
    EXPECT_EQ(first.rows[0].lost, 2);
    EXPECT_EQ(first.rows[0].min_ms, 10);
    EXPECT_EQ(first.rows[0].max_ms, 100);
    EXPECT_EQ(first.rows[0].mean_ms, 55.0);
    EXPECT_EQ(first.rows[1].rounds, 1);
    EXPECT_EQ(read_minutes(path, kHop1, t0, end).rows.size(), static_cast<std::size_t>(1 + minutes));
    EXPECT_TRUE(read_minutes(path, kHop2, t0, end).rows.empty());
    EXPECT_FALSE(read_minutes((dir.path() / "none.db").string(), kHop1, t0, end).error.empty());
    EXPECT_FALSE(read_timeline_range((dir.path() / "none.db").string(), kHop1, t0, end));
}

TEST_F(HistoryDb, ADamagedDatabaseIsMovedAsideAndANewOneBegun) {
    const std::string garbage(8192, 'x');
    std::ofstream(path, std::ios::binary) << garbage;
    {
        auto store = open();
        rounds(*store->sink(kHop1), 3);
    }
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find("was damaged"), std::string::npos) << statuses[0];
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("history.db.damaged-"))
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
    EXPECT_NE(statuses[0].find(aside[0].string()), std::string::npos);
    EXPECT_EQ(read("192.0.2.1").rows.size(), 3u);
}

// The first run of a new user: the folder of the database (and of its lock file) is made.
TEST_F(HistoryDb, TheFolderIsMadeWhenMissing) {
    path = (dir.path() / "home" / ".config" / "Corvane" / "history.db").string();
    {
        auto store = open();
        rounds(*store->sink(kHop1), 2);
    }
    EXPECT_EQ(read("192.0.2.1").rows.size(), 2u);
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_TRUE(statuses.empty()) << statuses[0];
}

// A second store on a database that one is writing keeps nothing and says so once, naming the
// file: each second is kept once. When the first has ended, the database is free again.
TEST_F(HistoryDb, ADatabaseInUseIsNotShared) {
    auto first = open();
    first->flush(); // open and holding the lock
    auto second = open();
    auto a = first->sink(kHop1), b = second->sink(kHop1);
    for (int i = 0; i < 3; ++i) {
        const WallTime at = clock.now();
        a->add_round(at, {true, 10, {}});
        b->add_round(at, {true, 10, {}});
        clock.advance(1.0);
    }
    first->flush();
    second->flush();
    second.reset();
    {
        std::lock_guard<std::mutex> g(mutex);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], "History not kept: " + path + ": in use by another monitor (" + path + ".lock is held)");
    }
    EXPECT_EQ(read("192.0.2.1").rows.size(), 3u);
    first.reset();

    auto third = open();
    rounds(*third->sink(kHop1), 2);
    third.reset();
    EXPECT_EQ(read("192.0.2.1").rows.size(), 5u);
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(statuses.size(), 1u);
}

// The file deleted while the store writes it (a clean-up script, a user): the store begins a new
// one where it was, says so once, and the rounds after that are in it.
TEST_F(HistoryDb, AVanishedDatabaseIsBegunAnew) {
    auto store = open();
    auto sink = store->sink(kHop1);
    rounds(*sink, 2);
    store->flush();
    ASSERT_EQ(read("192.0.2.1").rows.size(), 2u);
    for (const char* extra : {"", "-wal", "-shm"})
        std::filesystem::remove(path + extra);
    rounds(*sink, 3);
    store->flush();
    rounds(*sink, 1);
    store.reset();
    {
        std::lock_guard<std::mutex> g(mutex);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], "History database " + path + " vanished; a new one begun");
    }
    // The block held in memory goes whole into the new file: the first two seconds as well.
    EXPECT_EQ(read("192.0.2.1").rows.size(), 6u);
}

// A link planted where the database goes is moved aside as it is; the file it points to stays
// untouched, even an empty one that SQLite would take for a new database.
TEST_F(HistoryDb, ALinkIsMovedAsideNotWrittenThrough) {
    const std::filesystem::path victim = dir.path() / "victim";
    std::ofstream(victim).close();
    std::filesystem::create_symlink(victim, path);
    {
        auto store = open();
        rounds(*store->sink(kHop1), 2);
    }
    EXPECT_EQ(std::filesystem::file_size(victim), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read("192.0.2.1").rows.size(), 2u);
    std::lock_guard<std::mutex> g(mutex);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find("a symbolic link"), std::string::npos) << statuses[0];
}

TEST_F(HistoryDb, ADatabaseThatCannotBeMadeKeepsNothingAndSaysSoOnce) {
    path = dir.path().string(); // a folder, not a database
    auto store = open();
    auto sink = store->sink(kHop1);
    rounds(*sink, 3);
    store->flush();
    rounds(*sink, 3);
    store->flush();
    store.reset();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].starts_with("History not kept: " + path)) << statuses[0];
    EXPECT_NE(read("192.0.2.1").error, "");
}

} // namespace
} // namespace corvane

namespace corvane {
namespace {

TEST(IsoTime, ReadsDatesTimesAndOffsets) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"2026-03-01T14:05:30Z", 1772373930},
        {"2026-03-01T14:05Z", 1772373900},
        {"2026-03-01T16:05:30+02:00", 1772373930},
        {"2026-03-01T08:35:30-0530", 1772373930},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2026-13-01", std::nullopt},
        {"2026-03-01T25:00", std::nullopt},
        {"2026-03-01T14", std::nullopt},
        {"2026-3-1", std::nullopt},
        {"2026-03-01T14:05+2", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_iso_time(text), want) << text;
    // Local times, without and with their offset, come back as they were written.
    for (std::int64_t t : {std::int64_t{1772373930}, std::int64_t{1709164800}, std::int64_t{1700000000}}) {
        const std::string local = iso_local_time(t);
        EXPECT_EQ(parse_iso_time(local), t) << local;
        EXPECT_EQ(parse_iso_time(local.substr(0, 19)), t) << local;
    }
}

} // namespace
} // namespace corvane
