// The sample history behind the timeline: every round of every hop monitor and SIP probe of the
// last 24 hours, per target and series (a hop address, or one SIP probe), kept for the whole run:
// a Stop and Start of the target feed the same series, Remove drops them. Fired alerts are kept on
// the same time axis.
//
// Slots are keyed by the history's own time line, which counts seconds on the monotonic clock from
// the wall time of the first round, so retention follows elapsed time and not the wall clock. The
// line is cut into stretches, each with its offset to the wall clock: when a round's wall time is
// more than two seconds off the line's, the wall clock has stepped and a new stretch begins with
// the new offset. Nothing recorded before a step is dropped or overwritten; a range read by wall
// time takes each second from the latest stretch that covers it, so two stretches over the same
// wall-clock seconds (a clock set back) are never merged.
//
// A series keeps its last hour as one-second slots in two bytes each (three where the engine
// measured finer than whole milliseconds), held in chunks of ten minutes counted from the series'
// first round; a chunk that falls out of the hour is folded into one-minute slots of four bytes,
// kept for the rest of the day (the history database holds the seconds). So a series holds at
// most 70 minutes of seconds and a day of minutes (about 13 KiB, 15 KiB measured) however short the
// interval. A second slot counts the rounds that ended in its second (saturating at 7) and how
// many of them were lost, and keeps their mean reply time (exact below 512 ms, in 16 ms steps
// above, 8.7 s at most). With one round a second or fewer every round of the last hour keeps its
// own second and time. A minute slot keeps the same for its minute, its mean in whole
// milliseconds; a range read spreads a minute's rounds and losses evenly over its seconds, each
// with the minute's mean time.
//
// Thread safety: a series takes its own lock to append a round (a monitor's thread) and to copy a
// range (any reader); the history's maps take the history's lock. Everything is safe to call from
// any thread.
#pragma once

#include "core/platform/clock.h"
#include "core/platform/mutex.h"
#include "core/probing/round_sink.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One second of a series, packed: rounds (3 bits), lost (3 bits), reply time code (10 bits), and
// a byte of the mean's fraction of a millisecond, for rounds whose time was measured finer than
// whole milliseconds.
class SecondSlot {
public:
    static constexpr int kMaxRounds = 7;
    static constexpr std::int64_t kMaxRtt = 512 + 510 * 16; // the largest time a slot keeps
    static constexpr int kFineSteps = 256;                  // the fraction's steps in a millisecond

    SecondSlot() = default;
    explicit SecondSlot(std::uint16_t bits, std::uint8_t fine = 0) : bits_(bits), fine_(fine) {}

    int rounds() const { return bits_ >> 13; }
    int lost() const { return (bits_ >> 10) & 7; }
    // The mean reply time of the slot's answered rounds in whole milliseconds; none when none
    // carried a time.
    std::optional<std::int64_t> rtt() const;
    // The same mean as measured: with its fraction of a millisecond below 512 ms (to 1/256 ms),
    // where the rounds carried finer times; else rtt().
    std::optional<double> rtt_ms() const;
    std::uint16_t bits() const { return bits_; }
    std::uint8_t fine() const { return fine_; }

    // Adds one round (ignored once the slot holds kMaxRounds). `rtt_exact`: its time as measured,
    // where finer than the whole milliseconds of `rtt`. A slot of whole-millisecond rounds only
    // keeps its fraction at 0 and its mean as it always did.
    void add(bool ok, std::optional<std::int64_t> rtt, std::optional<double> rtt_exact = std::nullopt);

    friend bool operator==(SecondSlot, SecondSlot) = default;

private:
    std::uint16_t bits_ = 0;
    std::uint8_t fine_ = 0;
};

// A copy of a series over [first, first + seconds.size()) seconds since the epoch. The seconds
// before `whole_from` are minutes spread over their seconds (see SampleSeries).
struct SeriesRange {
    std::int64_t first = 0;
    std::vector<SecondSlot> seconds;
    std::int64_t whole_from = std::numeric_limits<std::int64_t>::min();
};

// One minute of a series, packed: rounds (9 bits), lost (9 bits), reply time code (10 bits, as a
// second's).
class MinuteSlot {
public:
    static constexpr int kMaxRounds = SecondSlot::kMaxRounds * 60; // seven a second

    int rounds() const { return static_cast<int>(bits_ >> 19); }
    int lost() const { return static_cast<int>((bits_ >> 10) & 511); }
    std::optional<std::int64_t> rtt() const;
    // Adds rounds (a minute's, or a single late one): their count, losses and mean time.
    void add(int rounds, int lost, std::optional<std::int64_t> rtt);
    // The minute's second `k` (0-59): an even share of its rounds and losses.
    SecondSlot second(int k) const;

private:
    std::uint32_t bits_ = 0;
};

// Where rounds land: the line second of a round and the wall seconds of the line's stretches.
class SampleTimeLine {
public:
    // Without a monotonic clock the line is the wall clock itself (rounds given by second).
    explicit SampleTimeLine(const MonotonicClock* mono = nullptr) : mono_(mono) {}

    // A stretch: from line second `from` on, wall second = line second + offset.
    struct Stretch {
        std::int64_t from = 0;
        std::int64_t offset = 0;
    };

    // The line second of a round that ended at wall time `at` (now, by the monotonic clock);
    // begins a new stretch when the wall clock has stepped.
    std::int64_t place(WallTime at);
    // The line second now; the line begins at `wall` when no round has come yet.
    std::int64_t now(WallTime wall);
    // The line second now; none before the line began (or without a monotonic clock).
    std::optional<std::int64_t> now() const;
    // The stretches, oldest first (one at least).
    std::vector<Stretch> stretches() const;

private:
    const MonotonicClock* const mono_;
    mutable Mutex lock_;
    bool started_ GUARDED_BY(lock_) = false;
    std::int64_t origin_wall_ms_ GUARDED_BY(lock_) = 0;
    MonoTime origin_mono_ GUARDED_BY(lock_) = {};
    std::vector<Stretch> stretches_ GUARDED_BY(lock_) = {Stretch{}};
};

class SampleSeries final : public RoundSink {
public:
    // `line` places its rounds; none: a line of its own on the wall clock.
    explicit SampleSeries(std::shared_ptr<SampleTimeLine> line = nullptr);

    static constexpr std::int64_t kSecondsKept = 24 * 3600;
    static constexpr std::int64_t kWholeSeconds = 3600; // kept as seconds; older ones as minutes
    static constexpr std::int64_t kChunkSeconds = 600;

    void add_round(WallTime at, const ProbeSample& sample) override;
    // The round that ended in line second `second` (seconds since the epoch while the wall clock
    // has not stepped).
    void append(std::int64_t second, bool ok, std::optional<std::int64_t> rtt,
                std::optional<double> rtt_exact = std::nullopt);
    // Wall-clock seconds [from, to); seconds without a round, or no longer kept, are empty slots.
    SeriesRange copy_range(std::int64_t from, std::int64_t to) const;
    // The newest line second with a round; none before the first.
    std::optional<std::int64_t> newest() const;
    // Bytes held by the slots and their chunks.
    std::size_t memory_bytes() const;

private:
    // The fractions of the hour's means are only held once a round of it carries one: a series
    // of whole milliseconds (the system ping) costs two bytes a second, a measured one three.
    struct Chunk {
        std::uint16_t cells[kChunkSeconds] = {};
        std::unique_ptr<std::uint8_t[]> fine;
    };
    // The minute slot of minute `minute` (from the first round), made with the empty ones before
    // it on first use.
    MinuteSlot& minute_slot(std::int64_t minute) REQUIRES(lock_);
    const std::shared_ptr<SampleTimeLine> line_;
    mutable Mutex lock_;
    // By ten minutes from the first round: the last hour's.
    std::map<std::int64_t, std::unique_ptr<Chunk>> chunks_ GUARDED_BY(lock_);
    // Minutes first_minute_, first_minute_ + 1, ... from the first round: the day's before the chunks.
    std::deque<MinuteSlot> minutes_ GUARDED_BY(lock_);
    std::int64_t first_minute_ GUARDED_BY(lock_) = 0;
    std::optional<std::int64_t> newest_ GUARDED_BY(lock_);
    std::optional<std::int64_t> origin_ GUARDED_BY(lock_); // the line second of the first round
};

// The series name of a hop (its address) and of a SIP probe ("SIP UDP 192.0.2.10:5060").
std::string hop_series(const std::string& ip);
std::string sip_series(const std::string& proto, const std::string& server, int port);

// One fired alert, or the end of an alert episode: when, and the series it was about.
struct AlertMark {
    std::int64_t second = 0;
    std::string series;
    bool resolved = false; // the end of an episode, not a firing
    friend bool operator==(const AlertMark&, const AlertMark&) = default;
};

// A route change that a target followed: when, and its "Route changed: …" text.
struct RouteMark {
    std::int64_t second = 0;
    std::string text;
    friend bool operator==(const RouteMark&, const RouteMark&) = default;
};

class SampleHistory {
public:
    // Rounds are placed by `mono` (the system's monotonic clock unless a test drives one).
    explicit SampleHistory(const MonotonicClock* mono = &system_monotonic_clock());

    // The series of a target at a hop number (0 for a SIP probe), made on first use; the same
    // object while it is in use or holds rounds of the last day. The same address at two hop
    // numbers is two series. Making one frees the series nobody feeds whose last round is more
    // than a day old (hops that left the path), looking for them at most once a minute.
    std::shared_ptr<SampleSeries> series(const std::string& target, int hop, const std::string& name);
    // Null when the target has no such series.
    std::shared_ptr<const SampleSeries> find(const std::string& target, int hop,
                                             const std::string& name) const;
    void add_alert(const std::string& target, const std::string& series, WallTime at, bool resolved = false);
    // The target's alerts in seconds [from, to), oldest first.
    std::vector<AlertMark> alerts(const std::string& target, std::int64_t from, std::int64_t to) const;
    void add_route_change(const std::string& target, WallTime at, const std::string& text);
    // The target's route changes in seconds [from, to), oldest first.
    std::vector<RouteMark> route_changes(const std::string& target, std::int64_t from, std::int64_t to) const;
    // Drops every series and alert of a target (Remove).
    void drop_target(const std::string& target);

private:
    // A mark with the line second it was made at, by which it is dropped after a day.
    template <typename Mark> struct Kept {
        std::int64_t line = 0;
        Mark mark;
    };
    struct Target {
        std::map<std::pair<int, std::string>, std::shared_ptr<SampleSeries>> series;
        std::vector<Kept<AlertMark>> alerts;
        std::vector<Kept<RouteMark>> routes;
    };
    // The line second of a mark made now, at wall time `at`.
    std::int64_t mark_line(WallTime at);

    static constexpr std::int64_t kSweepSeconds = 60;

    const std::shared_ptr<SampleTimeLine> line_;
    mutable Mutex lock_;
    std::map<std::string, Target> targets_ GUARDED_BY(lock_);
    std::int64_t next_sweep_ GUARDED_BY(lock_) = std::numeric_limits<std::int64_t>::min();
};

// Seconds since the epoch of a wall time, rounded down.
std::int64_t epoch_second(WallTime t);

} // namespace corvane
