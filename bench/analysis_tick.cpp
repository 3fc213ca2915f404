// The cost of the once-a-second passes over many monitors with full windows: for every target,
// the statistics of each hop monitor (from its 60-sample window), the analysis text, the
// once-per-change history check, the per-minute summary rows and the alert pass. The CSV write
// and the webhook post are left out (file and network time). Reports the median and the p99 of
// one tick; goal: under 2 ms with 20 targets x 30 hops, growing linearly with the monitors.
#include "core/analysis/alert_tracker.h"
#include "core/history/analysis_history.h"
#include "core/history/csv_log.h"
#include "core/analysis/path_analysis.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <time.h>
#include <vector>

namespace {

using namespace corvane;

class FixedClock : public WallClock {
public:
    explicit FixedClock(double secs) : t_(std::chrono::microseconds(static_cast<std::int64_t>(secs * 1e6))) {}
    WallTime now() const override { return t_; }

private:
    WallTime t_;
};

class CountingSink : public AlertSink {
public:
    std::size_t fired = 0;
    std::vector<CsvRow>* queue = nullptr;
    void start_alarm(const std::string&) override { ++fired; }
    void append_history(const std::string&, const std::string&) override {}
    void post_webhook(const std::string& message) override { benchmark::DoNotOptimize(message.data()); }
    void queue_row(CsvRow row) override { queue->push_back(std::move(row)); }
    void message_failed(const std::string&) override {}
};

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct SyntheticTarget {
    std::string key;
    std::vector<HopInfo> hops;
    std::vector<std::deque<ProbeSample>> windows; // one full window per hop monitor
    std::string last_text;
};

std::vector<SyntheticTarget> make_targets(int targets, int hops, int window) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> rtt(1, 300), pct(0, 99);
    std::vector<SyntheticTarget> out;
    for (int t = 0; t < targets; ++t) {
        SyntheticTarget st;
        st.key = "203.0.113." + std::to_string(t) + " [" + std::to_string(t + 1) + "]";
        for (int h = 1; h <= hops; ++h) {
            st.hops.push_back(HopInfo{h, "198.51.100." + std::to_string(h), h % 3 ? "" : "r.example"});
            std::deque<ProbeSample> w;
            const int loss_pc = h == hops ? 20 : (h % 7 == 0 ? 8 : 0);
            for (int i = 0; i < window; ++i) {
                if (pct(rng) < loss_pc)
                    w.push_back(ProbeSample{false, std::nullopt, {}});
                else
                    w.push_back(ProbeSample{true, rtt(rng), {}});
            }
            st.windows.push_back(std::move(w));
        }
        out.push_back(std::move(st));
    }
    return out;
}

void run_tick(std::vector<SyntheticTarget>& targets, AnalysisHistory& history, AlertTracker& tracker,
              const WallClock& clock, CountingSink& sink, std::vector<CsvRow>& queue) {
    const std::string tick_ts = local_timestamp(clock.now());
    queue.clear();
    sink.queue = &queue;
    const AlertParams params;
    for (auto& st : targets) {
        TargetView tw;
        tw.key = st.key;
        tw.running = true;
        tw.hops = st.hops;
        tw.alert_hop_num = static_cast<int>(st.hops.size());
        tw.monitors.reserve(st.hops.size());
        for (std::size_t i = 0; i < st.hops.size(); ++i) {
            const auto& w = st.windows[i];
            std::int64_t ok = std::count_if(w.begin(), w.end(), [](const ProbeSample& s) { return s.ok; });
            tw.monitors.push_back(HopView{st.hops[i], compute_stats(w, static_cast<std::int64_t>(w.size()), ok), nullptr});
        }
        history.set_once_per_change(tw.key, analyze_target(tw), st.last_text);
        queue_summary_rows(tw, tick_ts, clock, std::nullopt, queue);
        tracker.evaluate(tw, params, tick_ts, sink);
    }
}

// Arguments: targets, hops per target, summaries due (1) or not (0).
void BM_Tick(benchmark::State& state) {
    const int targets = static_cast<int>(state.range(0));
    const int hops = static_cast<int>(state.range(1));
    auto synthetic = make_targets(targets, hops, 60);
    FixedClock clock(state.range(2) ? 1'700'000'040.0 : 1'700'000'041.0);
    AnalysisHistory history(clock);
    AlertTracker tracker(clock, system_monotonic_clock());
    CountingSink sink;
    std::vector<CsvRow> queue;
    run_tick(synthetic, history, tracker, clock, sink, queue); // first texts enter the history

    // Thread CPU time as well as wall time: on a shared machine the wall figures include waits for
    // a core, the CPU figures only this tick's own work.
    std::vector<double> wall_us, cpu_us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_us();
        run_tick(synthetic, history, tracker, clock, sink, queue);
        cpu_us.push_back(thread_cpu_us() - c0);
        wall_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(queue.data());
    }
    auto pick = [](std::vector<double>& v, double q) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
    };
    state.counters["wall_median_us"] = pick(wall_us, 0.5);
    state.counters["wall_p99_us"] = pick(wall_us, 0.99);
    state.counters["cpu_median_us"] = pick(cpu_us, 0.5);
    state.counters["cpu_p99_us"] = pick(cpu_us, 0.99);
    state.counters["monitors"] = targets * hops;
    state.counters["rows"] = static_cast<double>(queue.size());
}

BENCHMARK(BM_Tick)
    ->Args({20, 30, 1})
    ->Args({20, 30, 0})
    ->Args({5, 30, 1})
    ->Args({10, 30, 1})
    ->Args({40, 30, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
