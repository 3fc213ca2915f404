// The history store in SQLite. Seconds are kept in blocks of ten minutes per series and segment:
// one row holding 600 two-byte slots (SecondSlot), inserted whole when the block begins and then
// written in place, so that rows never grow and pages stay full. Where the engine measured finer
// than whole milliseconds, the row's `fine` holds each slot's fraction of a millisecond (600 bytes;
// NULL in rows of whole milliseconds and in databases written before it was kept). Minutes are
// rows of their own, with their unrounded least, mean and greatest time beside the whole ones.
#include "core/history/history_db.h"

#include "core/platform/file_lock.h"
#include "core/platform/file_replace.h"
#include "core/platform/mutex.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane {
namespace {

constexpr std::int64_t kBlock = 600;
constexpr std::int64_t kBlockBytes = kBlock * 2;
// A wall clock further than this from the store's time line has stepped: a new segment begins.
constexpr std::int64_t kStepMs = 2000;
// Rounds queued beyond this while nothing can be written are dropped.
constexpr std::size_t kQueueMax = 1 << 21;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS series(id INTEGER PRIMARY KEY, target TEXT NOT NULL, host TEXT NOT NULL,
    name TEXT NOT NULL, hop INTEGER NOT NULL, UNIQUE(target, name, hop));
CREATE TABLE IF NOT EXISTS segments(id INTEGER PRIMARY KEY, started_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS seconds(id INTEGER PRIMARY KEY, series INTEGER NOT NULL,
    segment INTEGER NOT NULL, start INTEGER NOT NULL, cells BLOB NOT NULL, fine BLOB);
CREATE UNIQUE INDEX IF NOT EXISTS seconds_key ON seconds(series, start, segment);
CREATE TABLE IF NOT EXISTS minutes(series INTEGER NOT NULL, segment INTEGER NOT NULL,
    minute INTEGER NOT NULL, rounds INTEGER NOT NULL, lost INTEGER NOT NULL, min_ms INTEGER,
    mean_ms REAL, max_ms INTEGER, p95_ms REAL, min_exact_ms REAL, mean_exact_ms REAL, max_exact_ms REAL,
    PRIMARY KEY(series, minute, segment)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, target TEXT NOT NULL, host TEXT NOT NULL,
    at INTEGER NOT NULL, kind TEXT NOT NULL, hop INTEGER NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_at ON events(at);
)";

// The columns added since the first databases: an older database gets them when it is opened for
// writing; its rows keep NULL there and read as before.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* type;
};
constexpr AddedColumn kAddedColumns[] = {
    {"seconds", "fine", "BLOB"},
    {"minutes", "min_exact_ms", "REAL"},
    {"minutes", "mean_exact_ms", "REAL"},
    {"minutes", "max_exact_ms", "REAL"},
};

bool has_column(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* q = nullptr;
    const std::string sql = std::string("SELECT ") + column + " FROM " + table + " LIMIT 0";
    const bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK;
    sqlite3_finalize(q);
    return ok;
}

// A column of the table for a reader's SELECT: itself, or NULL in a database from before it.
std::string column_or_null(sqlite3* db, const char* table, const char* column) {
    return has_column(db, table, column) ? std::string(table) + "." + column : std::string("NULL");
}

// A prepared statement, finalized with its owner.
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
            s_ = nullptr;
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Stmt& operator=(Stmt&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::optional<double> v) {
        v ? sqlite3_bind_double(s_, i, *v) : sqlite3_bind_null(s_, i);
        return *this;
    }
    Stmt& bind(int i, std::optional<std::int64_t> v) {
        v ? sqlite3_bind_int64(s_, i, *v) : sqlite3_bind_null(s_, i);
        return *this;
    }
    Stmt& blob(int i, const void* data, int n) {
        sqlite3_bind_blob(s_, i, data, n, SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& null(int i) {
        sqlite3_bind_null(s_, i);
        return *this;
    }
    int step() { return sqlite3_step(s_); }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    std::string text(int c) const {
        const auto* p = sqlite3_column_text(s_, c);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string();
    }
    std::optional<std::int64_t> opt_i64(int c) const {
        if (sqlite3_column_type(s_, c) == SQLITE_NULL)
            return std::nullopt;
        return i64(c);
    }
    std::optional<double> opt_real(int c) const {
        if (sqlite3_column_type(s_, c) == SQLITE_NULL)
            return std::nullopt;
        return sqlite3_column_double(s_, c);
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

std::uint16_t load_cell(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void store_cell(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// A failure that the writer acts on: the database is damaged (moved aside) or not (retried).
struct DbError {
    int code = SQLITE_OK;
    std::string text;
    bool damaged() const {
        const int primary = code & 0xFF;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
    }
};

struct QueuedRound {
    std::uint32_t series;
    std::uint32_t segment; // the run's own number of the segment
    std::int64_t second;
    bool ok;
    std::optional<std::int64_t> rtt;
    std::optional<double> rtt_exact;
};

// What the sinks and the writer share.
struct Shared {
    explicit Shared(HistoryOptions o) : options(std::move(o)) {
        MutexLock g(mutex);
        anchor(options.clock->now(), options.mono_clock->now());
        // The purge follows the monotonic clock from here on, whatever the wall clock does later.
        purge_wall_ms = anchor_wall_ms;
        purge_mono = anchor_mono;
    }

    const HistoryOptions options;
    Mutex mutex;
    CondVar wake;                                        // the writer: work, a flush asked for, or the end
    CondVar flushed;                                     // flush() callers
    std::vector<HistorySeries> series GUARDED_BY(mutex); // a sink's index into it
    std::map<HistorySeries, std::uint32_t> series_index GUARDED_BY(mutex);
    std::vector<std::int64_t> segment_started_ms GUARDED_BY(mutex);
    std::int64_t anchor_wall_ms GUARDED_BY(mutex) = 0;
    MonoTime anchor_mono GUARDED_BY(mutex) = {};
    std::int64_t purge_wall_ms = 0;                      // fixed at the start
    MonoTime purge_mono{};                               // fixed at the start
    std::vector<QueuedRound> queue GUARDED_BY(mutex);
    std::vector<HistoryEvent> events GUARDED_BY(mutex);
    bool dropping GUARDED_BY(mutex) = false; // nothing can be written
    bool closing GUARDED_BY(mutex) = false;
    std::uint64_t flush_asked GUARDED_BY(mutex) = 0;
    std::uint64_t flush_done GUARDED_BY(mutex) = 0;
    std::uint64_t purge_asked GUARDED_BY(mutex) = 0;

    // Begins a segment at wall time `wall`.
    void anchor(WallTime wall, MonoTime mono) REQUIRES(mutex) {
        anchor_wall_ms = epoch_ms(wall);
        anchor_mono = mono;
        segment_started_ms.push_back(anchor_wall_ms);
    }

    // The store's time in milliseconds at `mono`.
    std::int64_t line_ms(MonoTime mono) const REQUIRES(mutex) {
        return anchor_wall_ms +
               std::chrono::duration_cast<std::chrono::milliseconds>(mono - anchor_mono).count();
    }

    std::uint32_t index_of(const HistorySeries& s) {
        MutexLock g(mutex);
        const auto [it, added] = series_index.emplace(s, static_cast<std::uint32_t>(series.size()));
        if (added)
            series.push_back(s);
        return it->second;
    }

    void add(std::uint32_t idx, WallTime at, const ProbeSample& sample) {
        const MonoTime mono = options.mono_clock->now();
        MutexLock g(mutex);
        if (dropping || closing || queue.size() >= kQueueMax)
            return;
        const std::int64_t wall = epoch_ms(at);
        if (std::llabs(wall - line_ms(mono)) > kStepMs)
            anchor(at, mono);
        queue.push_back({idx, static_cast<std::uint32_t>(segment_started_ms.size() - 1),
                         floor_div(line_ms(mono), 1000), sample.ok, sample.ok ? sample.rtt : std::nullopt,
                         sample.ok ? sample.rtt_exact : std::nullopt});
    }
};

class Sink final : public RoundSink {
public:
    Sink(std::shared_ptr<Shared> shared, std::uint32_t idx) : shared_(std::move(shared)), idx_(idx) {}
    void add_round(WallTime at, const ProbeSample& sample) override { shared_->add(idx_, at, sample); }

private:
    const std::shared_ptr<Shared> shared_;
    const std::uint32_t idx_;
};

// The writer's side: the connection and what is not yet on disk. Only the writer thread.
class Writer {
public:
    explicit Writer(Shared& shared) : sh_(shared) {}
    ~Writer() { close_db(); }

    void run() {
        open_or_start_anew();
        auto next_purge = std::chrono::steady_clock::now();
        MutexLock lk(sh_.mutex);
        for (;;) {
            sh_.wake.wait_for(sh_.mutex, sh_.options.flush_every, [&] {
                sh_.mutex.assert_held();
                return sh_.closing || sh_.flush_asked != sh_.flush_done || sh_.purge_asked != purges_done_;
            });
            const bool closing = sh_.closing;
            const std::uint64_t asked = sh_.flush_asked;
            const std::uint64_t purge_asked = sh_.purge_asked;
            std::vector<QueuedRound> rounds;
            rounds.swap(sh_.queue);
            for (HistoryEvent& e : sh_.events)
                events_.push_back(std::move(e));
            sh_.events.clear();
            series_ = sh_.series;
            segments_ = sh_.segment_started_ms;
            const std::int64_t now_s = floor_div(sh_.line_ms(sh_.options.mono_clock->now()), 1000);
            const std::int64_t purge_now_s =
                floor_div(sh_.purge_wall_ms + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  sh_.options.mono_clock->now() - sh_.purge_mono)
                                                  .count(),
                          1000);
            const std::uint32_t current_segment = static_cast<std::uint32_t>(segments_.size() - 1);
            lk.unlock();

            for (const QueuedRound& r : rounds)
                apply(r);
            close_minutes(closing ? std::nullopt : std::optional<std::int64_t>(now_s), current_segment);
            write();
            forget_blocks(closing ? std::nullopt : std::optional<std::int64_t>(now_s), current_segment);
            const bool purge_due =
                purge_asked != purges_done_ || std::chrono::steady_clock::now() >= next_purge;
            if (db_ && purge_due) {
                if (!begin_anew_if_damaged())
                    purge(purge_now_s);
                next_purge = std::chrono::steady_clock::now() + sh_.options.purge_every;
            }

            lk.lock();
            purges_done_ = purge_asked;
            if (!db_)
                sh_.dropping = true;
            if (sh_.dropping) {
                sh_.queue.clear();
                sh_.events.clear();
            }
            sh_.flush_done = asked;
            sh_.flushed.notify_all();
            if (closing)
                break;
        }
    }

private:
    struct Block {
        std::int64_t rowid = 0; // 0: not on disk yet
        bool looked_up = false;
        unsigned char cells[kBlockBytes] = {};
        std::int64_t dirty_lo = kBlockBytes, dirty_hi = 0;
        // Each slot's fraction of a millisecond, once a round of the block carried one; written
        // whole when it changed.
        unsigned char fine[kBlock] = {};
        bool has_fine = false, fine_dirty = false;
    };
    struct Minute {
        std::int64_t start = 0;
        int rounds = 0, lost = 0;
        std::vector<std::int64_t> rtts;
        std::vector<double> exact; // beside rtts: as measured, or the whole milliseconds
        bool measured = false;     // a time of the minute was measured finer than whole ms
        MinuteFigures figures() const {
            return minute_figures(rounds, lost, rtts, measured ? exact : std::vector<double>{});
        }
    };
    struct ClosedMinute {
        std::uint32_t series, segment;
        std::int64_t start;
        MinuteFigures figures;
    };
    using BlockKey = std::tuple<std::uint32_t, std::uint32_t, std::int64_t>; // series, segment, start
    using OpenKey = std::pair<std::uint32_t, std::uint32_t>;                 // series, segment

    void apply(const QueuedRound& r) {
        const std::int64_t start = floor_div(r.second, kBlock) * kBlock;
        Block& b = blocks_[{r.series, r.segment, start}];
        unsigned char* p = b.cells + (r.second - start) * 2;
        unsigned char& fine = b.fine[r.second - start];
        SecondSlot slot(load_cell(p), fine);
        slot.add(r.ok, r.rtt, r.rtt_exact);
        store_cell(p, slot.bits());
        b.dirty_lo = std::min<std::int64_t>(b.dirty_lo, p - b.cells);
        b.dirty_hi = std::max<std::int64_t>(b.dirty_hi, p - b.cells + 2);
        if (slot.fine() != fine || (r.ok && r.rtt_exact && !b.has_fine)) {
            fine = slot.fine();
            b.has_fine = b.fine_dirty = true;
        }

        const std::int64_t minute = floor_div(r.second, 60) * 60;
        auto [it, added] = minutes_.try_emplace({r.series, r.segment});
        if (!added && it->second.start != minute) {
            closed_.push_back({r.series, r.segment, it->second.start, it->second.figures()});
            it->second = Minute{};
        }
        Minute& m = it->second;
        m.start = minute;
        ++m.rounds;
        if (!r.ok) {
            ++m.lost;
        } else if (r.rtt) {
            m.rtts.push_back(*r.rtt);
            m.exact.push_back(r.rtt_exact.value_or(static_cast<double>(*r.rtt)));
            m.measured = m.measured || r.rtt_exact;
        }
    }

    // Closes the minutes that are over (all of them without `now`): those of earlier segments and
    // those a few seconds past their end.
    void close_minutes(std::optional<std::int64_t> now, std::uint32_t current_segment) {
        for (auto it = minutes_.begin(); it != minutes_.end();) {
            const Minute& m = it->second;
            if (!now || it->first.second != current_segment || m.start + 60 + 5 <= *now) {
                closed_.push_back({it->first.first, it->first.second, m.start, m.figures()});
                it = minutes_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Drops written blocks whose time is over.
    void forget_blocks(std::optional<std::int64_t> now, std::uint32_t current_segment) {
        for (auto it = blocks_.begin(); it != blocks_.end();) {
            const auto& [series, segment, start] = it->first;
            const bool over = !now || segment != current_segment || start + kBlock + 5 <= *now;
            if (over && it->second.rowid != 0 && it->second.dirty_hi == 0)
                it = blocks_.erase(it);
            else
                ++it;
        }
    }

    void status(const std::string& text) const {
        if (sh_.options.status)
            sh_.options.status(text);
    }

    DbError error(int code) const { return {code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code)}; }

    bool exec(const char* sql, DbError* err) {
        char* msg = nullptr;
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
        if (rc != SQLITE_OK) {
            *err = {sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
            sqlite3_free(msg);
            return false;
        }
        return true;
    }

    void close_db() {
        statements_ = {};
        if (db_)
            sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    // Opens the database, making it when missing (readable by its owner only). The lock file
    // beside it is taken first and kept while this store runs: a database that another monitor
    // writes is not shared, or every second both watch would be kept twice.
    std::optional<DbError> open() {
        const std::string& path = sh_.options.path;
        std::error_code ec;
        // The per-user folder may not be there yet: the lock file and the database go in it.
        if (const auto folder = native_path(path).parent_path(); !folder.empty())
            std::filesystem::create_directories(folder, ec);
        if (!lock_.held() && !std::filesystem::is_directory(native_path(path), ec)) {
            std::string why;
            switch (lock_.acquire(path + ".lock", &why)) {
            case FileLock::State::held:
                break;
            case FileLock::State::in_use:
                return DbError{SQLITE_BUSY, "in use by another monitor (" + path + ".lock is held)"};
            case FileLock::State::failed:
                return DbError{SQLITE_CANTOPEN, why};
            }
        }
        // A link is never written through: it is moved aside like a damaged file, its target left
        // as it is.
        if (std::filesystem::is_symlink(native_path(path), ec))
            return DbError{SQLITE_NOTADB, "a symbolic link, not a database"};
        if (!std::filesystem::exists(native_path(path), ec)) {
            if (const auto failed = replace_file(path, ""))
                return DbError{SQLITE_CANTOPEN, *failed};
        }
        const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK) {
            DbError e = error(rc);
            close_db();
            return e;
        }
        sqlite3_busy_timeout(db_, 5000);
        DbError e;
        if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", &e) || !exec(kSchema, &e)) {
            close_db();
            return e;
        }
        for (const AddedColumn& c : kAddedColumns)
            if (!has_column(db_, c.table, c.column) &&
                !exec((std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type).c_str(),
                      &e)) {
                close_db();
                return e;
            }
        // A damaged page that the statements above did not touch shows here.
        std::string check;
        sqlite3_exec(
            db_, "PRAGMA quick_check(1)",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                return 0;
            },
            &check, nullptr);
        if (check != "ok") {
            close_db();
            return DbError{SQLITE_CORRUPT, check.empty() ? "database disk image is malformed" : check};
        }
        return std::nullopt;
    }

    // Opens the database; a damaged one is moved aside and a new one begun; when neither works
    // nothing is kept.
    void open_or_start_anew() {
        auto failed = open();
        if (failed && failed->damaged())
            failed = start_anew(failed->text);
        if (failed)
            status("History not kept: " + sh_.options.path + ": " + failed->text);
    }

    // Nothing of the current database is known any more: every id is looked up or made anew and
    // every held block is written whole, without looking for an old row (a new database has none).
    void forget_database() {
        series_ids_.clear();
        segment_ids_.clear();
        for (auto& [key, b] : blocks_) {
            b.rowid = 0;
            b.looked_up = true;
            b.dirty_lo = 0;
            b.dirty_hi = kBlockBytes;
            b.fine_dirty = b.has_fine;
        }
    }

    // Damage in pages that no write touches shows only to a reader that looks: a connection of
    // its own reads the file as it is on disk, past this connection's page cache. A damaged
    // database is moved aside and a new one begun, as at start; true when that happened.
    bool begin_anew_if_damaged() {
        sqlite3* check = nullptr;
        std::string result;
        int rc = sqlite3_open_v2(sh_.options.path.c_str(), &check,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(check, 5000);
            rc = sqlite3_exec(
                check, "PRAGMA quick_check(1)",
                [](void* out, int, char** values, char**) {
                    *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                    return 0;
                },
                &result, nullptr);
            const int primary = sqlite3_extended_errcode(check) & 0xFF;
            if (rc != SQLITE_OK && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB))
                result = sqlite3_errmsg(check);
            else if (rc != SQLITE_OK)
                result.clear(); // busy or out of memory: nothing can be told this time
        }
        sqlite3_close_v2(check);
        if (result.empty() || result == "ok")
            return false;
        forget_database();
        if (const auto failed = start_anew(result))
            status("History not kept: " + sh_.options.path + ": " + failed->text);
        return true;
    }

    // A database file deleted or renamed while open takes every later write with it, unseen: the
    // store begins a new file in its place, as it would at start, and says so once.
    void begin_anew_if_moved() {
        int moved = 0;
        if (!db_ || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
            return;
        close_db();
        forget_database();
        if (const auto failed = open()) {
            status("History not kept: " + sh_.options.path + ": " + failed->text);
            return;
        }
        status("History database " + sh_.options.path + " vanished; a new one begun");
    }

    // Moves the damaged database aside and opens a new one in its place.
    std::optional<DbError> start_anew(const std::string& why) {
        const std::string aside = move_aside();
        auto failed = open();
        if (!failed)
            status("History database " + sh_.options.path + " was damaged (" + why + "); moved aside to " +
                   aside + ", a new one begun");
        return failed;
    }

    std::string move_aside() {
        close_db();
        const std::string stamp = std::to_string(epoch_ms(sh_.options.clock->now()) / 1000);
        const std::string aside = sh_.options.path + ".damaged-" + stamp;
        std::error_code ec;
        std::filesystem::rename(native_path(sh_.options.path), native_path(aside), ec);
        for (const char* extra : {"-wal", "-shm"}) {
            std::filesystem::rename(native_path(sh_.options.path + extra), native_path(aside + extra), ec);
        }
        return aside;
    }

    struct Statements {
        Stmt series_insert, series_id, segment_insert, block_find, block_insert, fine_update, minute_insert,
            event_insert;
    };

    bool prepare(DbError* err) {
        if (statements_.series_insert)
            return true;
        statements_.series_insert =
            Stmt(db_, "INSERT OR IGNORE INTO series(target, host, name, hop) VALUES(?,?,?,?)");
        statements_.series_id = Stmt(db_, "SELECT id FROM series WHERE target=? AND name=? AND hop=?");
        statements_.segment_insert = Stmt(db_, "INSERT INTO segments(started_ms) VALUES(?)");
        statements_.block_find =
            Stmt(db_, "SELECT id, cells, fine FROM seconds WHERE series=? AND start=? AND segment=?");
        statements_.block_insert =
            Stmt(db_, "INSERT INTO seconds(series, segment, start, cells, fine) VALUES(?,?,?,?,?)");
        statements_.fine_update = Stmt(db_, "UPDATE seconds SET fine=? WHERE id=?");
        statements_.minute_insert = Stmt(
            db_, "INSERT OR REPLACE INTO minutes(series, segment, minute, rounds, lost, min_ms, mean_ms, "
                 "max_ms, p95_ms, min_exact_ms, mean_exact_ms, max_exact_ms) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        statements_.event_insert =
            Stmt(db_, "INSERT INTO events(target, host, at, kind, hop, name, text) VALUES(?,?,?,?,?,?,?)");
        if (!statements_.series_insert || !statements_.series_id || !statements_.segment_insert ||
            !statements_.block_find || !statements_.block_insert || !statements_.fine_update ||
            !statements_.minute_insert ||
            !statements_.event_insert) {
            *err = error(sqlite3_extended_errcode(db_));
            statements_ = {};
            return false;
        }
        return true;
    }

    bool done(Stmt& s, DbError* err) {
        const int rc = s.step();
        s.reset();
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            *err = error(sqlite3_extended_errcode(db_));
            return false;
        }
        return true;
    }

    std::optional<std::int64_t> series_id(std::uint32_t idx, DbError* err) {
        if (idx < series_ids_.size() && series_ids_[idx])
            return series_ids_[idx];
        const HistorySeries& s = series_[idx];
        auto& ins = statements_.series_insert;
        ins.bind(1, s.target).bind(2, s.host).bind(3, s.name).bind(4, std::int64_t{s.hop});
        if (!done(ins, err))
            return std::nullopt;
        auto& q = statements_.series_id;
        q.bind(1, s.target).bind(2, s.name).bind(3, std::int64_t{s.hop});
        const int rc = q.step();
        const std::int64_t id = rc == SQLITE_ROW ? q.i64(0) : 0;
        q.reset();
        if (!id) {
            *err = error(sqlite3_extended_errcode(db_));
            return std::nullopt;
        }
        series_ids_.resize(std::max<std::size_t>(series_ids_.size(), idx + 1));
        series_ids_[idx] = id;
        return id;
    }

    std::optional<std::int64_t> segment_id(std::uint32_t seg, DbError* err) {
        if (seg < segment_ids_.size() && segment_ids_[seg])
            return segment_ids_[seg];
        auto& ins = statements_.segment_insert;
        ins.bind(1, segments_[seg]);
        if (!done(ins, err))
            return std::nullopt;
        segment_ids_.resize(std::max<std::size_t>(segment_ids_.size(), seg + 1));
        segment_ids_[seg] = sqlite3_last_insert_rowid(db_);
        return segment_ids_[seg];
    }

    bool write_block(const BlockKey& key, Block& b, DbError* err) {
        const auto& [idx, seg, start] = key;
        const auto sid = series_id(idx, err);
        const auto gid = sid ? segment_id(seg, err) : std::nullopt;
        if (!gid)
            return false;
        if (!b.rowid && !b.looked_up) {
            // A block begun before (an earlier write failed or the block was forgotten): join it.
            auto& f = statements_.block_find;
            f.bind(1, *sid).bind(2, start).bind(3, *gid);
            if (f.step() == SQLITE_ROW) {
                b.rowid = f.i64(0);
                const auto* old = static_cast<const unsigned char*>(sqlite3_column_blob(f.get(), 1));
                const int n = std::min<int>(sqlite3_column_bytes(f.get(), 1), kBlockBytes);
                const auto* old_fine = static_cast<const unsigned char*>(sqlite3_column_blob(f.get(), 2));
                const int n_fine = old_fine ? std::min<int>(sqlite3_column_bytes(f.get(), 2), kBlock) : 0;
                for (int i = 0; i + 1 < n; i += 2)
                    if (load_cell(b.cells + i) == 0 && load_cell(old + i) != 0) {
                        std::memcpy(b.cells + i, old + i, 2);
                        b.dirty_lo = std::min<std::int64_t>(b.dirty_lo, i);
                        b.dirty_hi = std::max<std::int64_t>(b.dirty_hi, i + 2);
                        if (i / 2 < n_fine && old_fine[i / 2] != 0) {
                            b.fine[i / 2] = old_fine[i / 2];
                            b.has_fine = b.fine_dirty = true;
                        }
                    }
                // The row's fractions are written whole from here on: those of the row are kept.
                if (n_fine > 0 && !b.has_fine)
                    b.has_fine = b.fine_dirty = true;
            }
            f.reset();
            b.looked_up = true;
        }
        if (!b.rowid) {
            auto& ins = statements_.block_insert;
            ins.bind(1, *sid).bind(2, *gid).bind(3, start).blob(4, b.cells, kBlockBytes);
            b.has_fine ? ins.blob(5, b.fine, kBlock) : ins.null(5);
            if (!done(ins, err))
                return false;
            b.rowid = sqlite3_last_insert_rowid(db_);
            b.fine_dirty = false;
        } else if (b.dirty_hi > b.dirty_lo) {
            int rc = blob_ ? sqlite3_blob_reopen(blob_, b.rowid)
                           : sqlite3_blob_open(db_, "main", "seconds", "cells", b.rowid, 1, &blob_);
            if (rc == SQLITE_OK)
                rc =
                    sqlite3_blob_write(blob_, b.cells + b.dirty_lo, static_cast<int>(b.dirty_hi - b.dirty_lo),
                                       static_cast<int>(b.dirty_lo));
            if (rc != SQLITE_OK) {
                *err = error(rc == SQLITE_ABORT || rc == SQLITE_ERROR ? sqlite3_extended_errcode(db_) : rc);
                return false;
            }
        }
        return true;
    }

    // A block's fractions, after every write through the blob handle (an UPDATE of its row would
    // expire the handle).
    bool write_fine(Block& b, DbError* err) {
        if (!b.fine_dirty || !b.rowid)
            return true;
        auto& up = statements_.fine_update;
        up.blob(1, b.fine, kBlock).bind(2, b.rowid);
        return done(up, err);
    }

    void close_blob() {
        if (blob_)
            sqlite3_blob_close(blob_);
        blob_ = nullptr;
    }

    // Everything not yet on disk, in one transaction; kept for the next try when it fails.
    void write() {
        if (!db_ || (closed_.empty() && events_.empty() &&
                     std::none_of(blocks_.begin(), blocks_.end(), [](const auto& b) {
                         return b.second.rowid == 0 || b.second.dirty_hi > 0;
                     })))
            return;
        begin_anew_if_moved();
        if (!db_)
            return;
        // What was committed before stays committed when this transaction fails: its ids and the
        // rows of its blocks. Only what this transaction made is undone with it.
        const std::vector<std::int64_t> committed_series = series_ids_, committed_segments = segment_ids_;
        std::vector<BlockKey> unwritten;
        for (const auto& [key, b] : blocks_)
            if (b.rowid == 0)
                unwritten.push_back(key);
        DbError err;
        bool ok = prepare(&err) && exec("BEGIN", &err);
        if (ok) {
            for (auto& [key, b] : blocks_)
                if ((b.rowid == 0 || b.dirty_hi > 0) && !(ok = write_block(key, b, &err)))
                    break;
            close_blob();
            for (auto it = blocks_.begin(); ok && it != blocks_.end(); ++it)
                ok = write_fine(it->second, &err);
            for (std::size_t i = 0; ok && i < closed_.size(); ++i) {
                const ClosedMinute& c = closed_[i];
                const auto sid = series_id(c.series, &err);
                const auto gid = sid ? segment_id(c.segment, &err) : std::nullopt;
                if (!(ok = gid.has_value()))
                    break;
                auto& ins = statements_.minute_insert;
                ins.bind(1, *sid).bind(2, *gid).bind(3, c.start).bind(4, std::int64_t{c.figures.rounds});
                ins.bind(5, std::int64_t{c.figures.lost})
                    .bind(6, c.figures.min_ms)
                    .bind(7, c.figures.mean_ms);
                ins.bind(8, c.figures.max_ms).bind(9, c.figures.p95_ms);
                ins.bind(10, c.figures.min_exact_ms).bind(11, c.figures.mean_exact_ms).bind(12, c.figures.max_exact_ms);
                ok = done(ins, &err);
            }
            for (std::size_t i = 0; ok && i < events_.size(); ++i) {
                const HistoryEvent& e = events_[i];
                auto& ins = statements_.event_insert;
                ins.bind(1, e.target).bind(2, e.host).bind(3, e.second).bind(4, e.kind);
                ins.bind(5, std::int64_t{e.hop}).bind(6, e.name).bind(7, e.text);
                ok = done(ins, &err);
            }
            if (ok)
                ok = exec("COMMIT", &err);
        }
        if (ok) {
            for (auto& [key, b] : blocks_) {
                b.dirty_lo = kBlockBytes;
                b.dirty_hi = 0;
                b.fine_dirty = false;
            }
            closed_.clear();
            events_.clear();
            if (reported_)
                status(HISTORY_RESUMED);
            reported_ = false;
            return;
        }
        DbError ignored;
        exec("ROLLBACK", &ignored);
        if (err.damaged()) {
            // What is held goes to the new database; what was only in the damaged one stays there.
            forget_database();
            if (const auto failed = start_anew(err.text))
                status("History not kept: " + sh_.options.path + ": " + failed->text);
            return;
        }
        // The ids and rows made in the failed transaction are gone with it; the dirty ranges of
        // the blocks already on disk were not cleared and are written again next time.
        series_ids_ = committed_series;
        segment_ids_ = committed_segments;
        for (const BlockKey& key : unwritten) {
            Block& b = blocks_[key];
            b.rowid = 0;
            b.looked_up = false;
        }
        if (!reported_)
            status("History not written: " + err.text);
        reported_ = true;
    }

    void purge(std::int64_t now_s) {
        DbError err;
        Stmt seconds(db_, "DELETE FROM seconds WHERE start + ? <= ?");
        Stmt minutes(db_, "DELETE FROM minutes WHERE minute + 60 <= ?");
        Stmt events(db_, "DELETE FROM events WHERE at < ?");
        if (!seconds || !minutes || !events)
            return;
        seconds.bind(1, kBlock).bind(2, now_s - sh_.options.seconds_kept);
        minutes.bind(1, now_s - sh_.options.minutes_kept);
        events.bind(1, now_s - sh_.options.minutes_kept);
        if (!done(seconds, &err) || !done(minutes, &err) || !done(events, &err))
            return;
        // Blocks deleted while still held are written anew if they get rounds again.
        for (auto& [key, b] : blocks_)
            if (std::get<2>(key) + kBlock <= now_s - sh_.options.seconds_kept)
                b.rowid = 0, b.looked_up = true;
    }

    Shared& sh_;
    sqlite3* db_ = nullptr;
    sqlite3_blob* blob_ = nullptr;
    Statements statements_;
    std::vector<HistorySeries> series_;
    std::vector<std::int64_t> segments_;
    std::vector<std::int64_t> series_ids_;  // by the run's series index; 0: not known yet
    std::vector<std::int64_t> segment_ids_; // by the run's segment number; 0: not on disk yet
    std::map<BlockKey, Block> blocks_;
    std::map<OpenKey, Minute> minutes_;
    std::vector<ClosedMinute> closed_;
    std::vector<HistoryEvent> events_; // not yet on disk
    std::uint64_t purges_done_ = 0;
    bool reported_ = false; // a failed write was reported and none has succeeded since
    FileLock lock_;         // held from the first open to the end of the writer
};

class SqliteStore final : public HistoryStore {
public:
    explicit SqliteStore(HistoryOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {
        thread_ = std::thread([shared = shared_] {
            Writer w(*shared);
            w.run();
        });
    }
    ~SqliteStore() override {
        {
            MutexLock g(shared_->mutex);
            shared_->closing = true;
        }
        shared_->wake.notify_all();
        thread_.join();
    }

    std::shared_ptr<RoundSink> sink(const HistorySeries& series) override {
        return std::make_shared<Sink>(shared_, shared_->index_of(series));
    }

    void add_event(HistoryEvent event) override {
        MutexLock g(shared_->mutex);
        if (shared_->dropping || shared_->closing || shared_->events.size() >= kQueueMax)
            return;
        shared_->events.push_back(std::move(event));
    }

    void flush() override {
        MutexLock lk(shared_->mutex);
        const std::uint64_t ticket = ++shared_->flush_asked;
        shared_->wake.notify_all();
        shared_->flushed.wait(shared_->mutex, [&] {
            shared_->mutex.assert_held();
            return shared_->flush_done >= ticket || shared_->closing;
        });
    }

    void purge() override {
        MutexLock lk(shared_->mutex);
        ++shared_->purge_asked;
        const std::uint64_t ticket = ++shared_->flush_asked;
        shared_->wake.notify_all();
        shared_->flushed.wait(shared_->mutex, [&] {
            shared_->mutex.assert_held();
            return shared_->flush_done >= ticket || shared_->closing;
        });
    }

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// A read-only connection.
struct Reader {
    sqlite3* db = nullptr;
    std::string error;
    explicit Reader(const std::string& path) {
        std::error_code ec;
        if (!std::filesystem::exists(native_path(path), ec)) {
            error = "no history at " + path;
            return;
        }
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            error = path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
            return;
        }
        sqlite3_busy_timeout(db, 5000);
    }
    ~Reader() { sqlite3_close_v2(db); }
    bool fail(const std::string& what) {
        error = what + ": " + sqlite3_errmsg(db);
        return false;
    }
};

// The slots of a row's cells, with their fractions where the row has them (`fine` may be null).
void expand_block(const unsigned char* cells, int n, const unsigned char* fine, int n_fine, std::int64_t start,
                  std::int64_t from, std::int64_t to, const std::function<void(std::int64_t, SecondSlot)>& each) {
    if (!fine)
        n_fine = 0;
    for (int i = 0; i + 1 < n; i += 2) {
        const std::int64_t s = start + i / 2;
        if (s < from || s >= to)
            continue;
        const SecondSlot slot(load_cell(cells + i), i / 2 < n_fine ? fine[i / 2] : 0);
        if (slot.rounds() > 0)
            each(s, slot);
    }
}

// The slots of the row a seconds query stands on: its start in column `start`, its cells in
// `cells` and their fractions in the next column.
void each_slot(const Stmt& q, int start, int cells, std::int64_t from, std::int64_t to,
               const std::function<void(std::int64_t, SecondSlot)>& each) {
    sqlite3_stmt* s = q.get();
    expand_block(static_cast<const unsigned char*>(sqlite3_column_blob(s, cells)), sqlite3_column_bytes(s, cells),
                 static_cast<const unsigned char*>(sqlite3_column_blob(s, cells + 1)),
                 sqlite3_column_bytes(s, cells + 1), q.i64(start), from, to, each);
}

// The unrounded columns of the minutes, for a SELECT (NULLs in a database from before them).
std::string exact_minute_columns(sqlite3* db) {
    return column_or_null(db, "minutes", "min_exact_ms") + ", " + column_or_null(db, "minutes", "mean_exact_ms") +
           ", " + column_or_null(db, "minutes", "max_exact_ms");
}

// A minute row from a query of segment, minute, rounds, lost, min, mean, max, p95 and the three
// unrounded figures: the mean as measured where it was kept.
HistoryRow minute_row(const HistorySeries& series, const Stmt& m) {
    HistoryRow row;
    row.series = series;
    row.segment = m.i64(0);
    row.second = m.i64(1);
    row.period = 60;
    row.rounds = static_cast<int>(m.i64(2));
    row.lost = static_cast<int>(m.i64(3));
    row.min_ms = m.opt_i64(4);
    row.mean_ms = m.opt_real(5);
    row.max_ms = m.opt_i64(6);
    row.p95_ms = m.opt_real(7);
    if (const auto mean = m.opt_real(9))
        row.mean_ms = mean;
    row.min_exact_ms = m.opt_real(8);
    row.max_exact_ms = m.opt_real(10);
    return row;
}

} // namespace

bool history_supported() {
    return true;
}

std::unique_ptr<HistoryStore> open_history_store(HistoryOptions options) {
    return std::make_unique<SqliteStore>(std::move(options));
}

HistoryRead read_history(const std::string& path, const std::string& target, std::int64_t from,
                         std::int64_t to) {
    HistoryRead out;
    Reader r(path);
    if (!r.db) {
        out.error = r.error;
        return out;
    }
    Stmt series(r.db, "SELECT id, target, host, name, hop FROM series WHERE target=?1 OR host=?1 "
                      "ORDER BY hop, name, target");
    Stmt oldest(r.db, "SELECT min(start) FROM seconds WHERE series=?");
    Stmt minutes(r.db, ("SELECT segment, minute, rounds, lost, min_ms, mean_ms, max_ms, p95_ms, " +
                        exact_minute_columns(r.db) +
                        " FROM minutes WHERE series=? AND minute>=? AND minute<? ORDER BY segment, minute")
                           .c_str());
    Stmt seconds(r.db, ("SELECT segment, start, cells, " + column_or_null(r.db, "seconds", "fine") +
                        " FROM seconds WHERE series=? AND start<? AND start>? ORDER BY segment, start")
                           .c_str());
    if (!series || !oldest || !minutes || !seconds) {
        out.error = path + ": " +
                    (sqlite3_errcode(r.db) == SQLITE_ERROR ? "not a history database" : sqlite3_errmsg(r.db));
        return out;
    }
    sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr);
    series.bind(1, target);
    while (series.step() == SQLITE_ROW) {
        const std::int64_t id = series.i64(0);
        const HistorySeries s{series.text(1), series.text(2), series.text(3),
                              static_cast<int>(series.i64(4))};
        oldest.bind(1, id);
        std::int64_t bound = to;
        if (oldest.step() == SQLITE_ROW && sqlite3_column_type(oldest.get(), 0) != SQLITE_NULL)
            bound = std::min(bound, oldest.i64(0));
        oldest.reset();
        minutes.bind(1, id).bind(2, floor_div(from, 60) * 60).bind(3, bound);
        while (minutes.step() == SQLITE_ROW)
            out.rows.push_back(minute_row(s, minutes));
        minutes.reset();
        seconds.bind(1, id).bind(2, to).bind(3, from - kBlock);
        while (seconds.step() == SQLITE_ROW) {
            const std::int64_t segment = seconds.i64(0);
            each_slot(seconds, 1, 2, from, to, [&](std::int64_t second, SecondSlot slot) {
                HistoryRow row;
                row.series = s;
                row.segment = segment;
                row.second = second;
                row.rounds = slot.rounds();
                row.lost = slot.lost();
                row.mean_ms = slot.rtt_ms();
                out.rows.push_back(std::move(row));
            });
        }
        seconds.reset();
    }
    if (const int rc = sqlite3_errcode(r.db); rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        out.error = path + ": " + sqlite3_errmsg(r.db);
    sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
    return out;
}

std::optional<SeriesRange> read_series_range(const std::string& path, const HistorySeries& series,
                                             std::int64_t from, std::int64_t to) {
    Reader r(path);
    if (!r.db)
        return std::nullopt;
    Stmt q(r.db, ("SELECT seconds.start, seconds.cells, " + column_or_null(r.db, "seconds", "fine") +
                  " FROM seconds JOIN series ON series.id = seconds.series "
                  "WHERE series.target=? AND series.name=? AND series.hop=? AND seconds.start<? AND "
                  "seconds.start>? ORDER BY seconds.segment, seconds.start")
                     .c_str());
    if (!q)
        return std::nullopt;
    SeriesRange out;
    out.first = from;
    out.seconds.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, to - from)));
    q.bind(1, series.target)
        .bind(2, series.name)
        .bind(3, std::int64_t{series.hop})
        .bind(4, to)
        .bind(5, from - kBlock);
    while (q.step() == SQLITE_ROW)
        each_slot(q, 0, 1, from, to, [&](std::int64_t second, SecondSlot slot) {
            out.seconds[static_cast<std::size_t>(second - from)] = slot;
        });
    return out;
}

HistoryEvents read_events(const std::string& path, const std::string& target, std::int64_t from,
                          std::int64_t to, bool path_before) {
    HistoryEvents out;
    Reader r(path);
    if (!r.db) {
        out.error = r.error;
        return out;
    }
    const char* columns = "SELECT target, host, at, kind, hop, name, text FROM events ";
    Stmt before(r.db, (std::string(columns) + "WHERE (target=?1 OR host=?1) AND kind='path' AND at<?2 "
                                              "ORDER BY at DESC, id DESC LIMIT 1")
                          .c_str());
    Stmt within(
        r.db,
        (std::string(columns) + "WHERE (target=?1 OR host=?1) AND at>=?2 AND at<?3 ORDER BY at, id").c_str());
    if (!before || !within) {
        // A database from before events were kept.
        if (std::string(sqlite3_errmsg(r.db)).find("no such table") == std::string::npos)
            out.error = path + ": " + sqlite3_errmsg(r.db);
        return out;
    }
    auto take = [&](Stmt& q) {
        int rc;
        while ((rc = q.step()) == SQLITE_ROW)
            out.events.push_back({q.text(0), q.text(1), q.i64(2), q.text(3), static_cast<int>(q.i64(4)),
                                  q.text(5), q.text(6)});
        if (rc != SQLITE_DONE)
            out.error = path + ": " + sqlite3_errmsg(r.db);
    };
    sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr);
    if (path_before) {
        before.bind(1, target).bind(2, from);
        take(before);
    }
    within.bind(1, target).bind(2, from).bind(3, to);
    take(within);
    sqlite3_exec(r.db, "COMMIT", nullptr, nullptr, nullptr);
    return out;
}

std::vector<HistorySeries> read_series_list(const std::string& path, const std::string& target) {
    std::vector<HistorySeries> out;
    Reader r(path);
    if (!r.db)
        return out;
    Stmt q(r.db, "SELECT target, host, name, hop FROM series WHERE target=?1 OR host=?1 ORDER BY hop, name");
    if (!q)
        return out;
    q.bind(1, target);
    while (q.step() == SQLITE_ROW)
        out.push_back({q.text(0), q.text(1), q.text(2), static_cast<int>(q.i64(3))});
    return out;
}

namespace {

// Minute rows of one series in [from, to) through `r`, each handed to `each` (segment, minute,
// rounds, lost, mean) by minute, then segment.
bool each_minute(Reader& r, const HistorySeries& series, std::int64_t from, std::int64_t to,
                 const std::function<void(const Stmt&)>& each) {
    Stmt q(r.db, ("SELECT minutes.segment, minutes.minute, minutes.rounds, minutes.lost, minutes.min_ms, "
                  "minutes.mean_ms, minutes.max_ms, minutes.p95_ms, " +
                  exact_minute_columns(r.db) +
                  " FROM minutes JOIN series ON series.id = minutes.series "
                  "WHERE series.target=? AND series.name=? AND series.hop=? AND minutes.minute>=? "
                  "AND minutes.minute<? ORDER BY minutes.minute, minutes.segment")
                     .c_str());
    if (!q)
        return r.fail("cannot read minutes");
    q.bind(1, series.target).bind(2, series.name).bind(3, std::int64_t{series.hop}).bind(4, from).bind(5, to);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
        each(q);
    return rc == SQLITE_DONE || r.fail("cannot read minutes");
}

} // namespace

HistoryRead read_minutes(const std::string& path, const HistorySeries& series, std::int64_t from,
                         std::int64_t to) {
    HistoryRead out;
    Reader r(path);
    if (!r.db) {
        out.error = r.error;
        return out;
    }
    each_minute(r, series, from, to, [&](const Stmt& m) { out.rows.push_back(minute_row(series, m)); });
    out.error = r.error;
    return out;
}

std::optional<SeriesRange> read_timeline_range(const std::string& path, const HistorySeries& series,
                                               std::int64_t from, std::int64_t to) {
    Reader r(path);
    if (!r.db)
        return std::nullopt;
    SeriesRange out;
    out.first = from;
    out.seconds.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, to - from)));
    sqlite3_exec(r.db, "BEGIN", nullptr, nullptr, nullptr);
    struct EndRead {
        sqlite3* db;
        ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{r.db};
    // Seconds are read where the series still keeps them, minutes before the oldest kept block.
    Stmt oldest(r.db, "SELECT min(seconds.start) FROM seconds JOIN series ON series.id = seconds.series "
                      "WHERE series.target=? AND series.name=? AND series.hop=?");
    Stmt seconds(r.db, ("SELECT seconds.start, seconds.cells, " + column_or_null(r.db, "seconds", "fine") +
                        " FROM seconds JOIN series ON series.id = seconds.series "
                        "WHERE series.target=? AND series.name=? AND series.hop=? AND seconds.start<? AND "
                        "seconds.start>? ORDER BY seconds.segment, seconds.start")
                           .c_str());
    if (!oldest || !seconds)
        return std::nullopt;
    oldest.bind(1, series.target).bind(2, series.name).bind(3, std::int64_t{series.hop});
    std::int64_t bound = to;
    if (oldest.step() == SQLITE_ROW && sqlite3_column_type(oldest.get(), 0) != SQLITE_NULL)
        bound = std::min(bound, oldest.i64(0));
    auto slot_at = [&](std::int64_t second) -> SecondSlot* {
        return second >= from && second < to ? &out.seconds[static_cast<std::size_t>(second - from)]
                                             : nullptr;
    };
    const bool read = each_minute(r, series, floor_div(from, 60) * 60, bound, [&](const Stmt& m) {
        const std::int64_t minute = m.i64(1);
        const std::int64_t rounds = m.i64(2), lost = std::min(m.i64(3), rounds);
        // The minute's unrounded mean where it was kept.
        const std::optional<double> exact = m.opt_real(9);
        const std::optional<double> mean = exact ? exact : m.opt_real(5);
        for (std::int64_t s = minute; s < minute + 60; ++s)
            if (SecondSlot* slot = slot_at(s))
                *slot = SecondSlot();
        const std::int64_t n = std::min<std::int64_t>(rounds, 60);
        if (n <= 0)
            return;
        // A minute with any loss shows at least one lost slot.
        std::int64_t n_lost = (lost * n + rounds / 2) / rounds;
        if (lost > 0)
            n_lost = std::max<std::int64_t>(n_lost, 1);
        const std::optional<std::int64_t> rtt =
            mean ? std::optional<std::int64_t>(std::llround(*mean)) : std::nullopt;
        for (std::int64_t i = 0; i < n; ++i)
            if (SecondSlot* slot = slot_at(minute + i * 60 / n)) {
                const bool ok = i >= n_lost;
                slot->add(ok, ok ? rtt : std::nullopt, ok ? exact : std::nullopt);
            }
    });
    if (!read)
        return std::nullopt;
    seconds.bind(1, series.target)
        .bind(2, series.name)
        .bind(3, std::int64_t{series.hop})
        .bind(4, to)
        .bind(5, from - kBlock);
    int rc;
    while ((rc = seconds.step()) == SQLITE_ROW)
        each_slot(seconds, 0, 1, from, to, [&](std::int64_t second, SecondSlot slot) { *slot_at(second) = slot; });
    if (rc != SQLITE_DONE)
        return std::nullopt;
    return out;
}

} // namespace corvane
