// The timeline's figures: appending a round to a series (goal: at most 1 µs), the memory of one
// series after 24 hours at 1 s and at 0.2 s (goal: at most 200 KiB), and the repaint of a strip
// over 24 hours of one round a second (goal: at most 10 ms), with and without taking the copy of
// the range that the pane takes once a tick.
#include "core/history/sample_history.h"
#include "ui/timeline_render.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

using namespace corvane;

namespace {

constexpr std::int64_t kStart = 1'765'000'000;

// 24 hours of rounds, `per_second` a second, one in 50 lost, replies of 10–40 ms.
std::shared_ptr<SampleSeries> day(int per_second) {
    auto s = std::make_shared<SampleSeries>();
    for (std::int64_t t = 0; t < 86400; ++t)
        for (int i = 0; i < per_second; ++i)
            s->append(kStart + t, (t + i) % 50 != 0, 10 + (t * 7 + i) % 31);
    return s;
}

void BM_Append(benchmark::State& state) {
    SampleSeries s;
    std::int64_t n = 0;
    for (auto _ : state) {
        // Five rounds a second, the shortest interval, running over hour chunks and the day's end.
        s.append(kStart + n / 5, n % 50 != 0, 10 + n % 31);
        ++n;
    }
    state.counters["bytes"] = static_cast<double>(s.memory_bytes());
}
BENCHMARK(BM_Append);

void BM_Append_ThroughTheHook(benchmark::State& state) {
    SampleSeries s;
    RoundSink& sink = s;
    const ProbeSample sample{true, 14, {}};
    for (auto _ : state)
        sink.add_round(std::chrono::system_clock::now(), sample);
}
BENCHMARK(BM_Append_ThroughTheHook);

void BM_MemoryPerDay(benchmark::State& state) {
    std::shared_ptr<SampleSeries> s;
    for (auto _ : state)
        s = day(static_cast<int>(state.range(0)));
    state.counters["bytes"] = static_cast<double>(s->memory_bytes());
    state.counters["KiB"] = static_cast<double>(s->memory_bytes()) / 1024.0;
}
BENCHMARK(BM_MemoryPerDay)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Repaint24h(benchmark::State& state) {
    const bool with_copy = state.range(0) != 0;
    auto s = day(1);
    const TimelineView view{kStart, kStart + 86400, std::nullopt};
    TimelineStrip strip{"Hop #3 203.0.113.10", s->copy_range(view.from, view.to), {kStart + 43200}, {}, {}};
    QImage img(1200, 180, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        if (with_copy)
            strip.range = s->copy_range(view.from, view.to);
        QPainter p(&img);
        draw_timeline_strip(p, img.rect(), strip, view);
    }
    state.counters["samples"] = static_cast<double>(strip.range.seconds.size());
}
BENCHMARK(BM_Repaint24h)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    static char arg0[] = "bench_timeline", arg1[] = "-platform", arg2[] = "offscreen";
    static char* qargv[] = {arg0, arg1, arg2, nullptr};
    int qargc = 3;
    QGuiApplication app(qargc, qargv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
