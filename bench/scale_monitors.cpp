// How many hop monitors this machine keeps up with: N monitors probing 127.0.0.1 through the
// real ping, each at its interval, for a given time. Prints probes/s achieved against the N/interval
// a monitor ideally achieves, the loss seen (on loopback every lost probe is an overload), CPU time
// (this process and all pings) per 30 monitors, i.e. per 30-hop target, and resident memory per
// monitor thread.
//
//   bench_scale_monitors [--seconds S] [--interval S] N...
//
// Each N runs on its own, one after the other; the last line names the largest N that kept up
// (at least 95% of the ideal rate and no loss).
#include "core/probing/hop_monitor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>
#include "process_usage.h"

using namespace corvane;
using corvane::bench::cpu_seconds;
using corvane::bench::rss_kib;

namespace {

struct Result {
    int n = 0;
    double seconds = 0;
    std::int64_t rounds = 0, final_rounds = 0, replies = 0;
    double cpu = 0, cpu_wall = 0; // CPU seconds used over cpu_wall seconds of wall time
    long rss_delta_kib = 0;
    double achieved() const { return static_cast<double>(rounds) / seconds; }
};

Result run_scale(int n, double seconds, double interval) {
    Result r;
    r.n = n;
    const long rss_before = rss_kib();
    std::vector<std::shared_ptr<HopMonitor>> monitors;
    for (int i = 0; i < n; ++i)
        monitors.push_back(HopMonitor::create(HopInfo{i + 1, "127.0.0.1", ""}, 60, interval));

    // Starts spread over one interval, so that rounds end at evenly spread moments and a count of
    // rounds over a stretch of time is not skewed by all monitors finishing rounds together.
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(interval * i / n));
        monitors[i]->start();
    }
    auto total_rounds = [&] {
        std::int64_t sum = 0;
        for (auto& m : monitors)
            sum += m->recorded.load();
        return sum;
    };
    // Measured after a warm-up of two intervals, once every monitor is in its steady rhythm.
    const auto t1 = t0 + std::chrono::duration<double>(2 * interval);
    std::this_thread::sleep_until(t1);
    const std::int64_t rounds_at_t1 = total_rounds();
    std::this_thread::sleep_until(t1 + std::chrono::duration<double>(std::min(seconds / 2, 5.0)));
    r.rss_delta_kib = rss_kib() - rss_before;
    std::this_thread::sleep_until(t1 + std::chrono::duration<double>(seconds));
    r.rounds = total_rounds() - rounds_at_t1;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    for (auto& m : monitors)
        m->running = false;
    for (auto& m : monitors)
        m->join(std::chrono::duration<double>(interval + 5.0));
    // CPU after the join, so that every ping of the measured rounds has been waited for.
    r.cpu = cpu_seconds() - cpu0;
    r.cpu_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Loss from the final counters, which agree once every thread has ended.
    for (auto& m : monitors) {
        r.final_rounds += m->recorded.load();
        r.replies += m->recv.load();
    }
    return r;
}

void usage() {
    std::fprintf(stderr, "usage: bench_scale_monitors [--seconds S] [--interval S] N...\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 30, interval = 1.0;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--interval") && i + 1 < argc) {
            interval = std::atof(argv[++i]);
        } else if (argv[i][0] != '-' && std::atoi(argv[i]) > 0) {
            counts.push_back(std::atoi(argv[i]));
        } else {
            usage();
        }
    }
    if (counts.empty() || seconds <= 0 || interval < 0.2)
        usage();

    std::printf("%6s %8s %10s %10s %8s %8s %14s %12s %s\n", "N", "seconds", "probes/s", "ideal/s", "ratio",
                "loss%", "cpu%/30 hops", "KiB/thread", "keeps up");
    int best = 0;
    for (int n : counts) {
        const Result r = run_scale(n, seconds, interval);
        const double ideal = n / interval;
        const double ratio = r.achieved() / ideal;
        const double loss =
            r.final_rounds ? 100.0 * (1.0 - static_cast<double>(r.replies) / r.final_rounds) : 100.0;
        const double cpu_per_30 = 100.0 * r.cpu / r.cpu_wall / n * 30;
        const bool keeps_up = ratio >= 0.95 && loss <= 0.0;
        if (keeps_up && n > best)
            best = n;
        std::printf("%6d %8.1f %10.1f %10.1f %8.3f %8.2f %14.1f %12.1f %s\n", n, r.seconds, r.achieved(), ideal,
                    ratio, loss, cpu_per_30, static_cast<double>(r.rss_delta_kib) / n, keeps_up ? "yes" : "no");
        std::fflush(stdout);
    }
    std::printf("largest N that kept up: %d\n", best);
    return 0;
}
