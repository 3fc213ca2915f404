// The two probe engines side by side, and how far the native one scales.
//
//   bench_native_icmp engines [--seconds S] [--hops N] [--host IP]
//       N hop monitors (default 60) probing --host (default 127.0.0.1) at 1 Hz, first through the
//       system's ping, then with the native engine: probes/s, CPU share of one core (this process
//       and every ping it started), CPU time per probe, and their ratio.
//
//   bench_native_icmp scale [--seconds S] N...
//       For each N: one monitor session of N/30 targets x 30 hops (127.0.0.1 ... 127.0.0.30, all
//       answered by loopback), every hop monitor on the native engine at 1 Hz, and the session's
//       tick run once a second as the window runs it. Prints probes/s against the ideal N/s, loss
//       (on loopback every lost probe is an overload), CPU share of one core, CPU and resident
//       memory per monitor, and the tick's median, p99 and longest duration.
//
// Run it as root (raw socket) or in a network namespace whose net.ipv4.ping_group_range admits
// the user (datagram socket); it prints which path it used.
#include "core/analysis/monitor_session.h"
#include "core/platform/icmp.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "process_usage.h"

using namespace corvane;
using corvane::bench::cpu_seconds;
using corvane::bench::rss_kib;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Run {
    std::int64_t rounds = 0, replies = 0;
    double seconds = 0, cpu = 0;
};

// N monitors started evenly over one interval; counted after a warm-up of two intervals.
Run run_monitors(int n, double seconds, const std::string& host, std::shared_ptr<IcmpEngine> native) {
    std::vector<std::shared_ptr<HopMonitor>> monitors;
    for (int i = 0; i < n; ++i)
        monitors.push_back(HopMonitor::create(HopInfo{i + 1, host, ""}, 60, 1.0, 900, std::nullopt, system_runner(),
                                              platform_dialect(), native));
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(1.0 * i / n));
        monitors[i]->start();
    }
    auto totals = [&] {
        std::pair<std::int64_t, std::int64_t> t{0, 0};
        for (auto& m : monitors) {
            t.first += m->recorded.load();
            t.second += m->recv.load();
        }
        return t;
    };
    std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
    const auto before = totals();
    const double cpu0 = cpu_seconds();
    const auto t1 = Clock::now();
    std::this_thread::sleep_until(t1 + std::chrono::duration<double>(seconds));
    const auto after = totals();
    Run r;
    r.cpu = cpu_seconds() - cpu0;
    r.seconds = since(t1);
    r.rounds = after.first - before.first;
    r.replies = after.second - before.second;
    for (auto& m : monitors)
        m->running = false;
    for (auto& m : monitors)
        m->join(std::chrono::seconds(5));
    return r;
}

int engines(double seconds, int hops, const std::string& host, const std::shared_ptr<IcmpEngine>& native) {
    std::printf("%d hops at 1 Hz to %s, %.0f s per engine\n", hops, host.c_str(), seconds);
    std::printf("%-8s %10s %10s %14s %16s\n", "engine", "probes/s", "replies%", "cpu% of 1 core", "cpu us/probe");
    double per_probe[2] = {0, 0};
    for (int e = 0; e < 2; ++e) {
        const Run r = run_monitors(hops, seconds, host, e ? native : nullptr);
        per_probe[e] = r.rounds ? r.cpu / static_cast<double>(r.rounds) * 1e6 : 0;
        std::printf("%-8s %10.1f %10.2f %14.3f %16.1f\n", e ? "native" : "system", r.rounds / r.seconds,
                    r.rounds ? 100.0 * static_cast<double>(r.replies) / static_cast<double>(r.rounds) : 0.0,
                    100.0 * r.cpu / r.seconds, per_probe[e]);
        std::fflush(stdout);
    }
    std::printf("CPU per probe, system / native: %.0fx\n", per_probe[1] > 0 ? per_probe[0] / per_probe[1] : 0.0);
    return 0;
}

// Traces of 30 hops on loopback addresses, so that discovery needs no network.
class LoopbackTrace final : public CommandRunner {
public:
    CommandResult run_rc(const Argv&) override {
        std::string text = "traceroute to 127.0.0.30 (127.0.0.30), 30 hops max, 60 byte packets\n";
        for (int h = 1; h <= 30; ++h)
            text += " " + std::to_string(h) + "  127.0.0." + std::to_string(h) + "  0.050 ms  0.040 ms  0.040 ms\n";
        return {0, text};
    }
};

class QuietObserver final : public SessionObserver {
public:
    void status(const std::string&) override {}
    void history_appended(const std::string&, const AnalysisEntry&) override {}
    void start_alarm(const std::string&) override {}
    void tick_failed(const std::string& e) override { std::fprintf(stderr, "tick failed: %s\n", e.c_str()); }
};

int scale(double seconds, const std::vector<int>& counts, const std::shared_ptr<IcmpEngine>& native) {
    const auto csv = std::filesystem::temp_directory_path() / ("bench_native_icmp_" + std::to_string(::getpid()) + ".csv");
    std::printf("%6s %9s %9s %7s %8s %9s %12s %10s %9s %9s %9s %s\n", "N", "probes/s", "ideal/s", "ratio", "loss%",
                "cpu%core", "cpu us/mon/s", "KiB/mon", "tick p50", "tick p99", "tick max", "keeps up");
    int best = 0;
    for (int n : counts) {
        const long rss0 = rss_kib();
        QuietObserver observer;
        AppSettings settings;
        settings.csv_log_path = csv.string();
        settings.probe_engine = PROBE_ENGINE_NATIVE;
        SessionDeps deps;
        deps.runner = std::make_shared<LoopbackTrace>();
        deps.dialect = &linux_dialect();
        deps.whois_lookup = nullptr;
        MonitorSession session(observer, settings, deps);
        const int targets = std::max(1, n / 30);
        const auto t0 = Clock::now();
        for (int t = 0; t < targets; ++t) {
            auto tw = session.find(session.add_target("127.0.0.30"));
            tw->discover();
            tw->alert_hop_num = 30;
            tw->icmp_engine = native;
            tw->start();
            // Starts spread over the first second.
            std::this_thread::sleep_until(t0 + std::chrono::duration<double>(1.0 * (t + 1) / targets));
        }
        const int monitors = targets * 30;
        auto totals = [&] {
            std::pair<std::int64_t, std::int64_t> sum{0, 0};
            for (const auto& [key, tw] : session.targets())
                for (const auto& m : tw->monitors) {
                    sum.first += m->recorded.load();
                    sum.second += m->recv.load();
                }
            return sum;
        };
        // Warm-up: two seconds of ticks.
        auto next = Clock::now();
        auto tick_for = [&](double secs, std::vector<double>* ticks) {
            const auto end = Clock::now() + std::chrono::duration<double>(secs);
            while (Clock::now() < end) {
                next += std::chrono::seconds(1);
                std::this_thread::sleep_until(next);
                const auto t = Clock::now();
                session.tick();
                if (ticks)
                    ticks->push_back(since(t) * 1e3);
            }
        };
        tick_for(2, nullptr);
        const auto before = totals();
        const double cpu0 = cpu_seconds();
        const auto t1 = Clock::now();
        std::vector<double> ticks;
        tick_for(std::min(seconds / 2, 5.0), &ticks);
        const long rss = rss_kib() - rss0;
        tick_for(seconds - std::min(seconds / 2, 5.0), &ticks);
        const double cpu = cpu_seconds() - cpu0;
        const double secs = since(t1);
        const auto after = totals();
        for (const auto& [key, tw] : session.targets())
            for (const auto& m : tw->monitors)
                m->running = false;
        for (const auto& [key, tw] : session.targets())
            tw->stop();

        std::sort(ticks.begin(), ticks.end());
        auto pct = [&](double p) { return ticks.empty() ? 0.0 : ticks[std::min(ticks.size() - 1, static_cast<std::size_t>(p * ticks.size()))]; };
        const double rounds = static_cast<double>(after.first - before.first);
        const double ratio = rounds / secs / monitors;
        const double loss = rounds > 0 ? 100.0 * (1.0 - static_cast<double>(after.second - before.second) / rounds) : 100.0;
        const bool keeps_up = ratio >= 0.95 && loss <= 0.0;
        if (keeps_up)
            best = std::max(best, monitors);
        std::printf("%6d %9.1f %9d %7.3f %8.2f %9.2f %12.2f %10.1f %9.2f %9.2f %9.2f %s\n", monitors, rounds / secs,
                    monitors, ratio, loss, 100.0 * cpu / secs, cpu / secs / monitors * 1e6,
                    static_cast<double>(rss) / monitors, pct(0.5), pct(0.99), ticks.empty() ? 0.0 : ticks.back(),
                    keeps_up ? "yes" : "no");
        std::fflush(stdout);
    }
    std::filesystem::remove(csv);
    std::printf("largest N that kept up: %d\n", best);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_native_icmp engines [--seconds S] [--hops N] [--host IP]\n"
                         "       bench_native_icmp scale [--seconds S] N...\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage();
    const std::string mode = argv[1];
    double seconds = 30;
    int hops = 60;
    std::string host = "127.0.0.1";
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--hops") && i + 1 < argc)
            hops = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--host") && i + 1 < argc)
            host = argv[++i];
        else if (argv[i][0] != '-' && std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
        else
            usage();
    }
    if (seconds <= 0 || hops <= 0)
        usage();
    const IcmpOpenResult opened = open_icmp_engine();
    if (!opened.engine) {
        std::fprintf(stderr, "the native engine cannot run here: %s\n", opened.why_not.c_str());
        return 1;
    }
    std::printf("native engine: %s\n", opened.engine->path());
    if (mode == "engines")
        return engines(seconds, hops, host, opened.engine);
    if (mode == "scale" && !counts.empty())
        return scale(seconds, counts, opened.engine);
    usage();
}
