// History on disk: every round of every hop monitor and SIP probe, kept second by second for a
// while (48 hours by default) and as per-minute aggregates (rounds, lost, min, mean, max, p95) for
// longer (90 days), in one SQLite database (history_db_sqlite.cpp; history_db_none.cpp keeps
// nothing where the build has no SQLite).
//
// Rows are keyed by a time line of the store's own: a run's seconds count on from the wall clock
// as it stood when the run began (or last jumped) by the monotonic clock, and each such stretch is
// a segment of its own. When the wall clock steps forward or back, a new segment begins at the new
// wall time: nothing recorded before is overwritten or dropped, and two stretches that cover the
// same wall-clock seconds are never merged into one row. Segments are numbered in the order they
// began, so (segment, second) orders every row as it happened.
//
// Thread safety: a store's sinks take rounds from any thread (a monitor's, as it records the
// round) and only queue them; one writer thread of the store opens the database, writes the queue
// in one transaction at most once a second, closes finished minutes and deletes old rows. A
// database that cannot be opened or is damaged is moved aside with one status line and a new one
// is begun; if that fails too, rounds are dropped and monitoring goes on. A write that fails (a
// full disk) is kept and tried again each second, with one status line when it fails and one when
// writing resumes; what was already written is never written twice. A database whose lock file
// (PATH.lock) another store holds is not written at all, one deleted or renamed while open is
// begun anew, and damage that a check on disk finds with each purge is handled as at start. Readers (HistoryReader) open their own connection and may run beside a writer, in
// this process or another.
#pragma once

#include "core/history/sample_history.h"
#include "core/platform/clock.h"
#include "core/probing/round_sink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* HISTORY_FILE_NAME = "corvane_history.db";
inline constexpr std::int64_t DEFAULT_HISTORY_SECONDS_HOURS = 48;
inline constexpr std::int64_t DEFAULT_HISTORY_MINUTES_DAYS = 90;
// The status line after "History not written: ..." once a write succeeds again.
inline constexpr const char* HISTORY_RESUMED = "History writing resumed";

// One series: the target as the window lists it ("192.0.2.1 [1]"), the host as typed, and the hop
// (its number and address) or the SIP probe ("SIP UDP 192.0.2.10:5060", hop number 0).
struct HistorySeries {
    std::string target;
    std::string host;
    std::string name;
    int hop = 0;
    friend auto operator<=>(const HistorySeries&, const HistorySeries&) = default;
};

struct HistoryOptions {
    std::string path;
    std::int64_t seconds_kept = DEFAULT_HISTORY_SECONDS_HOURS * 3600;
    std::int64_t minutes_kept = DEFAULT_HISTORY_MINUTES_DAYS * 86400; // in seconds
    // How often the queue is written (the most a crash can lose) and old rows deleted.
    std::chrono::milliseconds flush_every{1000};
    std::chrono::seconds purge_every{600};
    const WallClock* clock = &system_wall_clock();
    const MonotonicClock* mono_clock = &system_monotonic_clock();
    // One status line (the database moved aside, history not kept); called on the writer thread.
    std::function<void(const std::string&)> status;
};

// A moment of a target kept beside its rounds for reports: an analysis history entry ("analysis",
// the text), a fired alert or the end of its episode ("alert", "resolved": the series in `name`),
// a followed route change ("route", its text) or the path as it then stood ("path": a JSON array
// of the hops with their AS and organisation, and the network probed from).
struct HistoryEvent {
    std::string target; // the window's key
    std::string host;   // as typed
    std::int64_t second = 0;
    std::string kind;
    int hop = 0;
    std::string name;
    std::string text;
    friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    // Queues an event; written with the rounds by the writer thread.
    virtual void add_event(HistoryEvent event) { (void)event; }
    // The sink through which a monitor of `series` hands its rounds; any number per series.
    virtual std::shared_ptr<RoundSink> sink(const HistorySeries& series) = 0;
    // Waits until every round handed in so far is written (or dropped because nothing can be).
    virtual void flush() = 0;
    // Deletes the rows past their limits now, as the writer does every purge_every.
    virtual void purge() = 0;
};

// A store writing to options.path; the writer thread runs until the store is destroyed, which
// writes what is queued and closes every minute still open.
std::unique_ptr<HistoryStore> open_history_store(HistoryOptions options);
// Whether this build keeps history on disk at all.
bool history_supported();

// One row read back: a second (period 1) or a minute (period 60) of one series.
struct HistoryRow {
    HistorySeries series;
    std::int64_t segment = 0;
    std::int64_t second = 0; // its start, seconds since the epoch
    int period = 1;
    int rounds = 0;
    int lost = 0;
    std::optional<double> mean_ms; // the mean of the answered rounds, as measured where it was kept so
    std::optional<std::int64_t> min_ms, max_ms;
    std::optional<double> p95_ms;
    // A minute's least and greatest time as measured, where the engine measured finer than whole
    // milliseconds (min_ms and max_ms are then their whole milliseconds).
    std::optional<double> min_exact_ms, max_exact_ms;
};

struct HistoryRead {
    std::vector<HistoryRow> rows;
    std::string error; // not empty: the database could not be read
};

// Rounds of every series whose target or host is `target`, in seconds [from, to): second by second
// where those are still kept, minute aggregates before that; ordered by hop number, series, then as
// it happened. Seconds without a round are left out.
HistoryRead read_history(const std::string& path, const std::string& target, std::int64_t from,
                         std::int64_t to);

// One series' seconds [from, to) as the timeline takes them (the latest segment wins a second that
// two cover); empty slots where nothing is kept.
std::optional<SeriesRange> read_series_range(const std::string& path, const HistorySeries& series,
                                             std::int64_t from, std::int64_t to);

// One series' minute aggregates whose minute starts in [from, to) (period 60), by minute and, for
// a minute that two segments cover, in the order the segments began.
HistoryRead read_minutes(const std::string& path, const HistorySeries& series, std::int64_t from,
                         std::int64_t to);

// One series' seconds [from, to) for spans longer than the seconds kept: seconds where they are
// still kept, and before those each minute's aggregate spread over its minute as one round a slot
// (as many slots as the minute had rounds, 60 at most, its share of lost rounds first, the rest at
// the minute's mean reply time). The latest segment wins a second or minute that two cover. None
// when the database cannot be read.
std::optional<SeriesRange> read_timeline_range(const std::string& path, const HistorySeries& series,
                                               std::int64_t from, std::int64_t to);

// The events of every target whose key or host is `target` in seconds [from, to), as they
// happened; with `path_before`, also the latest "path" event before `from`. A database written
// before events were kept has none.
struct HistoryEvents {
    std::vector<HistoryEvent> events;
    std::string error; // not empty: the database could not be read
};
HistoryEvents read_events(const std::string& path, const std::string& target, std::int64_t from,
                          std::int64_t to, bool path_before = true);

// The series a target has in the database (its key or host as `target`), by hop number and name.
std::vector<HistorySeries> read_series_list(const std::string& path, const std::string& target);

// An ISO 8601 time: "2026-03-01", "2026-03-01T14:05", "2026-03-01 14:05:30", local time unless it
// ends in "Z" or an offset ("+01:00", "-0530"). Seconds since the epoch; none when not such a time.
std::optional<std::int64_t> parse_iso_time(const std::string& text);
// Local time with its offset: "2026-03-01T14:05:30+01:00".
std::string iso_local_time(std::int64_t second);

// The aggregate of one minute's rounds (the answered rounds' times in `rtts`; in `exact`, beside
// them, the same times as measured, where any was measured finer than whole milliseconds).
struct MinuteFigures {
    int rounds = 0;
    int lost = 0;
    std::optional<std::int64_t> min_ms, max_ms;
    std::optional<double> mean_ms, p95_ms;
    // Unrounded, from `exact`; none without it.
    std::optional<double> min_exact_ms, mean_exact_ms, max_exact_ms;
};
MinuteFigures minute_figures(int rounds, int lost, const std::vector<std::int64_t>& rtts,
                             const std::vector<double>& exact = {});

} // namespace corvane
