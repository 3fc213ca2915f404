// The history database's figures: the CPU to persist 1,000 hops at one round a second (goal: at
// most 1 % of one core), the bytes on disk per hop and day at per-second resolution (goal: at most
// 250 KiB) and the read of one hop's 24 hours (goal: at most 20 ms); and the timeline's read of one
// hop's 30 days (minutes before the 48 hours of seconds kept). Time runs on a clock of the
// program's own, so a day takes as long as the writing does; every simulated second ends in a
// flush, one transaction, as the writer makes once a second.
//   bench_history_store [--hops N] [--seconds S] [--day-hops N] [--folder DIR]
#include "core/history/history_db.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

class BenchClock final : public WallClock {
public:
    WallTime now() const override { return WallTime(std::chrono::seconds(1'765'000'000 + s_.load())); }
    MonoTime mono_now() const { return MonoTime(std::chrono::seconds(s_.load())); }
    void tick() { ++s_; }

private:
    std::atomic<std::int64_t> s_{0};
};

struct Mono final : MonotonicClock {
    const BenchClock* c;
    explicit Mono(const BenchClock* clock) : c(clock) {}
    MonoTime now() const override { return c->mono_now(); }
};

double cpu_seconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

struct Run {
    double cpu_s = 0;
    std::uintmax_t bytes = 0;
};

// `hops` series at one round a second for `seconds`; the database file's size at the end.
Run persist(const std::string& path, int hops, std::int64_t seconds) {
    fs::remove(path);
    BenchClock clock;
    Mono mono(&clock);
    HistoryOptions o;
    o.path = path;
    o.clock = &clock;
    o.mono_clock = &mono;
    o.flush_every = std::chrono::hours(1); // only the flushes below
    o.status = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };
    Run run;
    const double cpu0 = cpu_seconds();
    {
        auto store = open_history_store(o);
        std::vector<std::shared_ptr<RoundSink>> sinks;
        for (int h = 0; h < hops; ++h)
            sinks.push_back(
                store->sink({"bench [1]", "bench",
                             "198.51.100." + std::to_string(h % 250) + "#" + std::to_string(h), h % 30 + 1}));
        for (std::int64_t t = 0; t < seconds; ++t) {
            for (int h = 0; h < hops; ++h) {
                const bool ok = (t + h) % 50 != 0;
                sinks[static_cast<std::size_t>(h)]->add_round(
                    clock.now(),
                    {ok, ok ? std::optional<std::int64_t>(10 + (t * 7 + h) % 31) : std::nullopt, {}});
            }
            store->flush();
            clock.tick();
        }
    }
    run.cpu_s = cpu_seconds() - cpu0;
    run.bytes = fs::file_size(path);
    return run;
}

// One hop over 30 days as the database holds it after that long: a minute row for every minute
// (one round a minute up to the last 48 hours, one a second after) and the seconds of the last
// 48 hours. Returns the range read.
std::pair<std::int64_t, std::int64_t> month(const std::string& path, const HistorySeries& series) {
    fs::remove(path);
    BenchClock clock;
    Mono mono(&clock);
    HistoryOptions o;
    o.path = path;
    o.clock = &clock;
    o.mono_clock = &mono;
    o.flush_every = std::chrono::hours(1);
    o.purge_every = std::chrono::hours(1000);
    const std::int64_t from = epoch_second(clock.now()), days = 30, dense = days * 86400 - 48 * 3600;
    auto store = open_history_store(o);
    auto sink = store->sink(series);
    for (std::int64_t t = 0; t < days * 86400; ++t) {
        if (t >= dense || t % 60 == 0) {
            const bool ok = t % 50 != 0;
            sink->add_round(clock.now(),
                            {ok, ok ? std::optional<std::int64_t>(10 + t % 31) : std::nullopt, {}});
        }
        if (t % 600 == 0)
            store->flush();
        clock.tick();
    }
    for (int i = 0; i < 700; ++i)
        clock.tick();
    store->flush();
    store->purge();
    return {from, from + days * 86400};
}

} // namespace

int main(int argc, char** argv) {
    int hops = 1000, day_hops = 20;
    std::int64_t seconds = 600;
    std::string folder = fs::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--hops"))
            hops = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--day-hops"))
            day_hops = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--folder"))
            folder = argv[i + 1];
    }
    if (!history_supported()) {
        std::printf("built without SQLite: no history on disk\n");
        return 0;
    }
    const std::string path = (fs::path(folder) / "bench_history.db").string();

    const Run cpu = persist(path, hops, seconds);
    std::printf("persist %d hops at 1 Hz for %lld s: %.3f s CPU, %.2f %% of one core\n", hops,
                static_cast<long long>(seconds), cpu.cpu_s, 100.0 * cpu.cpu_s / static_cast<double>(seconds));

    const Run day = persist(path, day_hops, 86400);
    std::printf("one day of %d hops: %ju bytes, %.1f KiB per hop and day\n", day_hops, day.bytes,
                static_cast<double>(day.bytes) / day_hops / 1024.0);

    const std::int64_t from = 1'765'000'000, to = from + 86400;
    double best = 1e9;
    std::size_t rounds = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto range = read_series_range(path, {"bench [1]", "bench", "198.51.100.7#7", 8}, from, to);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ms);
        rounds = 0;
        if (range)
            for (const SecondSlot& s : range->seconds)
                rounds += static_cast<std::size_t>(s.rounds());
    }
    std::printf("read 24 h of one hop: %.2f ms (best of 10), %zu rounds\n", best, rounds);

    const HistorySeries hop{"bench [1]", "bench", "198.51.100.9", 3};
    const auto [m_from, m_to] = month(path, hop);
    double m_best = 1e9, m_worst = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto range = read_timeline_range(path, hop, m_from, m_to);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        m_best = std::min(m_best, ms);
        m_worst = std::max(m_worst, ms);
        rounds = 0;
        if (range)
            for (const SecondSlot& s : range->seconds)
                rounds += static_cast<std::size_t>(s.rounds());
    }
    std::printf("read 30 d of one hop for the timeline: %.2f ms best, %.2f ms worst of 10, %zu rounds\n",
                m_best, m_worst, rounds);
    fs::remove(path);
    return 0;
}
