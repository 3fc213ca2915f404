// The two probe engines side by side, and how far the native one scales. Each figure is one JSON
// object a line on standard output; what the run does goes to standard error.
//
//   bench_native_icmp engines [--seconds S] [--hops N] [--netns]
//       N hop monitors (default 60) of distinct loopback addresses (127.0.0.1 ... ) at 1 Hz, first
//       with the native engine, then through the system's ping:
//       {"bench":"engines","hops":N,"system_us_per_probe":…,"native_us_per_probe":…,"ratio":…}
//       (CPU time of this process and every ping it started, per probe; ratio system / native),
//       counted once the engine has settled: the monitors start spread over one second, and the
//       native engine draws their echoes to one instant a second within twenty rounds, so it is
//       measured after 25 s (the system engine after 2 s).
//       On loopback that includes the kernel's answering of every echo. --netns leaves that to a
//       responder as a network would: the bench runs in a client namespace of its own and probes N
//       addresses (N <= 250) of a responder namespace behind a veth pair, whose receiving is steered
//       (RPS) to a CPU outside the bench's affinity (see responder_netns.h); the figure is then the
//       sender's own cost. Standard error names the responder and the NET_RX softirqs its CPU ran.
//
//   bench_native_icmp scale [--seconds S] [--tick-helpers H] N...
//       For each N: one monitor session of N/30 targets x 30 hops, every hop a loopback address of
//       its own (127.A.B.1 ... 127.A.B.30 for target A.B, so that no two monitors share an echo),
//       every monitor on the native engine at 1 Hz, and the session's tick run once a second as the
//       window runs it (--tick-helpers: the threads that share out its readings; by default the
//       session's own choice, one less than the CPUs, at most three):
//       {"bench":"scale","monitors":N,"probes_per_s":…,"loss":…,"cpu_cores":…,"us_per_probe":…,
//        "rss_kib_per_monitor":…,"rss_kib_per_monitor_with_history":…,"tick_p50_ms":…,"tick_p99_ms":…}
//       rss_kib_per_monitor: the growth of the resident set, less what the sample history holds
//       (given on standard error), per monitor; _with_history: the whole growth per monitor;
//       loss: the share of rounds without a reply (0 to 1; on loopback every one is an overload);
//       cpu_cores: CPU seconds per second; us_per_probe: CPU microseconds per round.
//
// Run it as root (raw socket) or in a network namespace whose net.ipv4.ping_group_range admits
// the user (datagram socket); it says which path it used.
#include "core/session/monitor_session.h"
#include "core/platform/icmp.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/tool_dialect.h"
#include "process_usage.h"
#include "responder_netns.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using corvane::bench::cpu_seconds;
using corvane::bench::net_rx_softirqs;
using corvane::bench::ResponderNetns;
using corvane::bench::rss_kib;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Run {
    std::int64_t rounds = 0, replies = 0;
    double seconds = 0, cpu = 0;
    long long responder_net_rx = 0; // NET_RX softirqs of the responder's CPU
};

// The i-th loopback address from 127.0.0.1 on (every one answers on loopback).
std::string loopback(int i) {
    return "127." + std::to_string((i + 1) >> 16 & 255) + "." + std::to_string((i + 1) >> 8 & 255) + "." +
           std::to_string((i + 1) & 255);
}

// Where the echoes go: loopback, or the responder namespace whose work runs on `cpu`.
struct Responder {
    int cpu = -1; // -1: loopback
    std::string address(int i) const { return cpu < 0 ? loopback(i) : ResponderNetns::host(i); }
};

// N monitors started evenly over one interval; counted after a warm-up of `warmup` seconds.
Run run_monitors(int n, double seconds, double warmup, std::shared_ptr<IcmpEngine> native,
                 const Responder& responder) {
    std::vector<std::shared_ptr<HopMonitor>> monitors;
    for (int i = 0; i < n; ++i)
        monitors.push_back(HopMonitor::create(HopInfo{i + 1, responder.address(i), ""}, 60, 1.0, 900,
                                              std::nullopt, system_runner(), platform_dialect(), native));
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
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(warmup));
    const auto before = totals();
    const long long net_rx0 = responder.cpu < 0 ? 0 : net_rx_softirqs(responder.cpu);
    const double cpu0 = cpu_seconds();
    const auto t1 = Clock::now();
    std::this_thread::sleep_until(t1 + std::chrono::duration<double>(seconds));
    const auto after = totals();
    Run r;
    r.cpu = cpu_seconds() - cpu0;
    r.responder_net_rx = responder.cpu < 0 ? 0 : net_rx_softirqs(responder.cpu) - net_rx0;
    r.seconds = since(t1);
    r.rounds = after.first - before.first;
    r.replies = after.second - before.second;
    for (auto& m : monitors)
        m->running = false;
    for (auto& m : monitors)
        m->join(std::chrono::seconds(5));
    return r;
}

int engines(double seconds, int hops, const std::shared_ptr<IcmpEngine>& native, const Responder& responder) {
    std::fprintf(stderr, "%d hops at 1 Hz, %.0f s per engine\n", hops, seconds);
    double per_probe[2] = {0, 0};
    // The native engine first: nothing of the system engine's run (its pings, its threads) is then
    // still about while it is measured.
    for (int e = 1; e >= 0; --e) {
        const Run r = run_monitors(hops, seconds, e ? 25.0 : 2.0, e ? native : nullptr, responder);
        per_probe[e] = r.rounds ? r.cpu / static_cast<double>(r.rounds) * 1e6 : 0;
        std::fprintf(stderr, "%s: %.1f probes/s, %.2f %% answered", e ? "native" : "system",
                     r.rounds / r.seconds,
                     r.rounds ? 100.0 * static_cast<double>(r.replies) / static_cast<double>(r.rounds) : 0.0);
        if (responder.cpu >= 0)
            std::fprintf(stderr, ", %.2f NET_RX softirqs on CPU %d per probe",
                         r.rounds ? static_cast<double>(r.responder_net_rx) / static_cast<double>(r.rounds)
                                  : 0.0,
                         responder.cpu);
        std::fprintf(stderr, "\n");
    }
    std::printf("{\"bench\":\"engines\",\"hops\":%d,\"system_us_per_probe\":%.1f,"
                "\"native_us_per_probe\":%.2f,\"ratio\":%.0f}\n",
                hops, per_probe[0], per_probe[1], per_probe[1] > 0 ? per_probe[0] / per_probe[1] : 0.0);
    return 0;
}

// Traces of 30 hops on loopback addresses, so that discovery needs no network: the target
// 127.A.B.30 is reached through 127.A.B.1 ... 127.A.B.29.
class LoopbackTrace final : public CommandRunner {
public:
    CommandResult run_rc(const Argv& argv) override {
        const std::string& target = argv.back();
        const std::string prefix = target.substr(0, target.rfind('.') + 1);
        std::string text = "traceroute to " + target + " (" + target + "), 30 hops max, 60 byte packets\n";
        for (int h = 1; h <= 30; ++h)
            text += " " + std::to_string(h) + "  " + prefix + std::to_string(h) +
                    "  0.050 ms  0.040 ms  0.040 ms\n";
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

int scale(double seconds, const std::vector<int>& counts, const std::shared_ptr<IcmpEngine>& native,
          std::optional<int> tick_helpers) {
    const auto csv =
        std::filesystem::temp_directory_path() / ("bench_native_icmp_" + std::to_string(::getpid()) + ".csv");
    int best = 0;
    for (int n : counts) {
        ::malloc_trim(0); // what an earlier N freed is not counted as this one's
        const long rss0 = rss_kib();
        QuietObserver observer;
        AppSettings settings;
        settings.csv_log_path = csv.string();
        settings.probe_engine = PROBE_ENGINE_NATIVE;
        SessionDeps deps;
        deps.runner = std::make_shared<LoopbackTrace>();
        deps.dialect = &linux_dialect();
        deps.whois_lookup = nullptr;
        deps.tick_helpers = tick_helpers;
        MonitorSession session(observer, settings, deps);
        const int targets = std::max(1, n / 30);
        const auto t0 = Clock::now();
        for (int t = 0; t < targets; ++t) {
            const std::string target =
                "127." + std::to_string(1 + t / 256) + "." + std::to_string(t % 256) + ".30";
            auto tw = session.find(session.add_target(target));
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
        std::vector<double> tick_cpu; // the tick's own CPU time: what the load of others does not add
        auto tick_for = [&](double secs, std::vector<double>* ticks) {
            const auto end = Clock::now() + std::chrono::duration<double>(secs);
            while (Clock::now() < end) {
                next += std::chrono::seconds(1);
                std::this_thread::sleep_until(next);
                const auto t = Clock::now();
                const double cpu = thread_cpu_seconds();
                session.tick();
                if (ticks) {
                    ticks->push_back(since(t) * 1e3);
                    tick_cpu.push_back((thread_cpu_seconds() - cpu) * 1e3);
                }
            }
        };
        tick_for(2, nullptr);
        const auto before = totals();
        const double cpu0 = cpu_seconds();
        const auto t1 = Clock::now();
        std::vector<double> ticks;
        tick_for(std::min(seconds / 2, 5.0), &ticks);
        // The sample history (a day of every hop's seconds) is not the monitors' own.
        double history_kib = 0;
        for (const auto& [key, tw] : session.targets())
            for (const auto& m : tw->monitors)
                if (const auto series = session.sample_history().find(key, m->hop.hop, hop_series(m->hop.ip)))
                    history_kib += static_cast<double>(series->memory_bytes()) / 1024;
        const double rss_with_history = static_cast<double>(rss_kib() - rss0);
        const double rss = rss_with_history - history_kib;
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
        std::sort(tick_cpu.begin(), tick_cpu.end());
        auto pct = [](const std::vector<double>& v, double p) {
            return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
        };
        const double rounds = static_cast<double>(after.first - before.first);
        const double ratio = rounds / secs / monitors;
        // A reply is counted just before its round, so a snapshot taken between the two holds a reply
        // without its round. Below zero that is all the figure can be; above zero it is left as it is.
        const double loss =
            rounds > 0 ? std::max(0.0, 1.0 - static_cast<double>(after.second - before.second) / rounds)
                       : 1.0;
        const bool keeps_up = ratio >= 0.95 && loss <= 0.0;
        if (keeps_up)
            best = std::max(best, monitors);
        std::printf("{\"bench\":\"scale\",\"monitors\":%d,\"probes_per_s\":%.1f,\"loss\":%.6f,"
                    "\"cpu_cores\":%.4f,\"us_per_probe\":%.2f,\"rss_kib_per_monitor\":%.2f,"
                    "\"rss_kib_per_monitor_with_history\":%.2f,\"tick_p50_ms\":%.2f,\"tick_p99_ms\":%.2f}\n",
                    monitors, rounds / secs, loss, cpu / secs, rounds > 0 ? cpu / rounds * 1e6 : 0.0,
                    rss / monitors, rss_with_history / monitors, pct(ticks, 0.5), pct(ticks, 0.99));
        std::fflush(stdout);
        std::fprintf(stderr,
                     "%d monitors: %.3f of the ideal rate, tick p50 %.2f ms, max %.2f ms (its CPU time p50 "
                     "%.2f ms, max %.2f ms), sample history %.2f KiB a monitor, %s\n",
                     monitors, ratio, pct(ticks, 0.5), ticks.empty() ? 0.0 : ticks.back(), pct(tick_cpu, 0.5),
                     tick_cpu.empty() ? 0.0 : tick_cpu.back(), history_kib / monitors,
                     keeps_up ? "kept up" : "did not keep up");
    }
    std::filesystem::remove(csv);
    std::fprintf(stderr, "largest N that kept up: %d\n", best);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: bench_native_icmp engines [--seconds S] [--hops N] [--netns (N <= 250)]\n"
                         "       bench_native_icmp scale [--seconds S] [--tick-helpers H] N...\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage();
    const std::string mode = argv[1];
    double seconds = 30;
    int hops = 60;
    bool netns = false;
    std::optional<int> tick_helpers;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--hops") && i + 1 < argc)
            hops = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--netns"))
            netns = true;
        else if (!std::strcmp(argv[i], "--tick-helpers") && i + 1 < argc)
            tick_helpers = std::atoi(argv[++i]);
        else if (argv[i][0] != '-' && std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
        else
            usage();
    }
    if (seconds <= 0 || hops <= 0 || (netns && (mode != "engines" || hops > ResponderNetns::max_hosts)))
        usage();
    // Before any thread starts: the affinity it may narrow, and the namespace the main thread joins,
    // are inherited by every thread and process started afterwards (the engine's, the monitors', ping).
    Responder responder;
    std::optional<ResponderNetns> responder_netns;
    if (netns) {
        const std::optional<int> cpu = bench::claim_responder_cpu();
        if (!cpu) {
            std::fprintf(stderr, "--netns needs a CPU for the responder besides this process's own\n");
            return 1;
        }
        responder_netns.emplace(*cpu);
        if (!responder_netns->error().empty()) {
            std::fprintf(stderr, "responder namespace: %s\n", responder_netns->error().c_str());
            return 1;
        }
        if (!responder_netns->enter_client()) {
            std::fprintf(stderr, "cannot join the client namespace: %s\n", std::strerror(errno));
            return 1;
        }
        responder.cpu = *cpu;
        std::fprintf(stderr, "responder: namespace %s, RPS to CPU %d\n", responder_netns->responder().c_str(),
                     *cpu);
    } else if (mode == "engines") {
        std::fprintf(stderr, "responder: loopback (answered on this process's own CPUs)\n");
    }
    const IcmpOpenResult opened = open_icmp_engine();
    if (!opened.engine) {
        std::fprintf(stderr, "the native engine cannot run here: %s\n", opened.why_not.c_str());
        return 1;
    }
    std::fprintf(stderr, "native engine: %s\n", opened.engine->path());
    if (mode == "engines")
        return engines(seconds, hops, opened.engine, responder);
    if (mode == "scale" && !counts.empty())
        return scale(seconds, counts, opened.engine, tick_helpers);
    usage();
}
