// The CPU and bytes of one Prometheus scrape of the metrics endpoint at N hop monitors (targets of
// ten hops, every hop with a minute of replies around 40 ms), plain and with gzip accepted, each
// scrape after a fresh publish (so it renders) and again without one (it serves the rendering).
//
//   bench_scrape [--histograms all|key-hops] [--rounds R] N...   (default: 1000 10000)
//
// The monitor's CPU of a scrape is the process's CPU less the scraping thread's own. Loopback only.
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/metrics_exporter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace corvane;

// getrusage counts in scheduler ticks here; these clocks in nanoseconds.
double cpu_clock(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double thread_cpu() { return cpu_clock(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu() { return cpu_clock(CLOCK_PROCESS_CPUTIME_ID); }

// GET /metrics on 127.0.0.1:port; the bytes of the body as sent, 0 on failure.
std::size_t scrape(int port, bool gzip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    const std::string request = std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n") +
                                (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return 0;
    }
    std::string reply;
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto head = reply.find("\r\n\r\n");
    const bool compressed = reply.find("Content-Encoding: gzip") < head;
    if (head == std::string::npos || reply.compare(0, 12, "HTTP/1.1 200") != 0 || compressed != (gzip && gzip_available()))
        return 0;
    return reply.size() - head - 4;
}

struct Session {
    std::vector<std::vector<std::shared_ptr<RoundSink>>> sinks; // per target, per hop
    MetricsSnapshot snap;
};

// One round for every hop, then the snapshot that counts it, as a tick does.
void tick(Session& s, MetricsSink& sink, std::mt19937& rng) {
    std::normal_distribution<double> rtt(40.0, 2.0);
    for (std::size_t t = 0; t < s.sinks.size(); ++t)
        for (std::size_t h = 0; h < s.sinks[t].size(); ++h) {
            const double ms = std::max(0.05, rtt(rng) * static_cast<double>(h + 1) / 10.0);
            s.sinks[t][h]->add_round({}, {true, static_cast<std::int64_t>(ms), {}, false, ms});
            ProbeStats& st = s.snap.targets[t].monitors[h].stats;
            ++st.sent_total;
            ++st.recv_total;
            st.win_sent = std::min<std::int64_t>(st.win_sent + 1, 60);
            st.avg_exact_ms = ms;
            st.jitter_exact_ms = 2.0;
            st.p95_rtt = ms * 1.1;
        }
    sink.publish(std::make_shared<const MetricsSnapshot>(s.snap));
}

// Where a rendering's CPU goes: prometheus-cpp's families and their text, or the scrape's text
// written straight from the snapshot; its compression (no HTTP).
void phases(const std::shared_ptr<MetricsSink>& sink_owner, MetricsExporter& exporter, Session& s,
            std::mt19937& rng) {
    constexpr int REPEATS = 5;
    double collect = 0, text = 0, gzip = 0;
    for (int i = 0; i < REPEATS; ++i) {
        tick(s, *sink_owner, rng);
        double t0 = thread_cpu();
        const auto families = exporter.Collect();
        double t1 = thread_cpu();
        const std::string body = exposition_text(families);
        double t2 = thread_cpu();
        const std::string packed = gzip_compress(body);
        double t3 = thread_cpu();
        collect += t1 - t0;
        text += t2 - t1;
        gzip += t3 - t2;
    }
    double direct = 0, packing = 0;
    for (int i = 0; i < REPEATS; ++i) {
        tick(s, *sink_owner, rng);
        double t0 = thread_cpu();
        const auto rendering = exporter.rendering();
        double t1 = thread_cpu();
        rendering->gzip();
        double t2 = thread_cpu();
        direct += t1 - t0;
        packing += t2 - t1;
    }
    std::printf("  rendering alone: families %.2f ms, their text %.2f ms, gzip %.2f ms;"
                " the scrape's text from the snapshot %.2f ms, gzip %.2f ms\n",
                collect / REPEATS * 1e3, text / REPEATS * 1e3, gzip / REPEATS * 1e3, direct / REPEATS * 1e3,
                packing / REPEATS * 1e3);
}

void run(int hops, int rounds, MetricsHistograms scope) {
    MetricsConfig config;
    config.histograms = scope;
    MetricsStart started = start_metrics_endpoint("127.0.0.1:0", config);
    if (!started.endpoint) {
        std::fprintf(stderr, "%s\n", started.error.c_str());
        std::exit(1);
    }
    const std::string url = started.endpoint->url();
    const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
    const auto sink = started.endpoint->sink();

    Session s;
    const int targets = (hops + 9) / 10;
    for (int t = 0; t < targets; ++t) {
        TargetView v;
        v.key = "host-" + std::to_string(t) + ".example.net [1]";
        v.host = "host-" + std::to_string(t) + ".example.net";
        v.network_choice = "Auto";
        v.running = true;
        v.alert_hop_num = 1;
        s.sinks.emplace_back();
        for (int h = 1; h <= 10 && t * 10 + h <= hops; ++h) {
            const std::string ip = "198.51." + std::to_string(t / 250) + "." + std::to_string(t % 250 + 1);
            HopInfo hop{h, h == 10 ? "203.0.113." + std::to_string(t % 250 + 1) : ip, ""};
            v.hops.push_back(hop);
            v.monitors.push_back({hop, ProbeStats{}, nullptr});
            s.sinks.back().push_back(sink->hop_round_sink(v.key, hop));
        }
        s.snap.targets.push_back(std::move(v));
        s.snap.alerts.push_back({s.snap.targets.back().key, "icmp", 0, 1});
    }
    std::mt19937 rng(42);
    for (int r = 0; r < rounds; ++r)
        tick(s, *sink, rng);

    std::printf("%6d hops, histograms %s:\n", hops, scope == MetricsHistograms::all ? "all" : "key-hops");
    {
        auto exporter = std::make_shared<MetricsExporter>(CORVANE_VERSION, std::vector<double>{}, CORVANE_REVISION, scope);
        Session alone = s;
        for (std::size_t t = 0; t < alone.sinks.size(); ++t)
            for (std::size_t h = 0; h < alone.sinks[t].size(); ++h) {
                alone.sinks[t][h] = exporter->hop_round_sink(alone.snap.targets[t].key, alone.snap.targets[t].monitors[h].hop);
                alone.snap.targets[t].monitors[h].stats = ProbeStats{};
            }
        for (int r = 0; r < rounds; ++r)
            tick(alone, *exporter, rng);
        phases(exporter, *exporter, alone, rng);
    }
    for (const bool gzip : {false, true}) {
        constexpr int REPEATS = 5;
        double fresh = 0, cached = 0;
        std::size_t bytes = 0;
        for (int i = 0; i < REPEATS; ++i) {
            tick(s, *sink, rng);
            for (const bool again : {false, true}) {
                const double process = process_cpu(), own = thread_cpu();
                bytes = scrape(port, gzip);
                const double used = (process_cpu() - process) - (thread_cpu() - own);
                if (bytes == 0) {
                    std::fprintf(stderr, "scrape failed\n");
                    std::exit(1);
                }
                (again ? cached : fresh) += used;
            }
        }
        std::printf("  %-5s %8.2f ms CPU after a publish, %6.2f ms again, %9.1f KB on the wire\n",
                    gzip ? "gzip" : "plain", fresh / REPEATS * 1e3, cached / REPEATS * 1e3, bytes / 1000.0);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    int rounds = 60;
    MetricsHistograms scope = MetricsHistograms::all;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--histograms") && i + 1 < argc)
            scope = metrics_histograms(argv[++i]).value_or(MetricsHistograms::all);
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty())
        sizes = {1000, 10000};
    for (const int n : sizes)
        run(n, rounds, scope);
}
