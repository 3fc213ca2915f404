// The voice stream's cost on one machine, over loopback: N streams at a profile's rate both ways
// against one in-process reflector thread, then a flood at that reflector.
//   bench_stream [--streams 100] [--seconds 10] [--codec g711] [--flood-seconds 3]
// Prints one JSON line per phase:
//   {"bench":"stream","streams":N,"pps_each_way":…,"sent":…,"answered":…,"loss":…,
//    "sender_us_per_packet":…,"reflector_us_per_packet":…}
//     sender: the process's CPU but the reflector thread's, per test packet sent (its answer's
//     reading included); reflector: its thread's CPU per packet reflected.
//   {"bench":"reflector_flood","reflected":…,"reflector_cpu_s":…,"pps_per_core":…}
//     packets reflected per CPU second of the reflector's one thread.
#include "core/platform/datagram.h"
#include "core/stream/stamp_reflector.h"
#include "core/stream/stream_sender.h"
#include "process_usage.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Reflector {
    std::vector<DatagramSocket> sockets;
    std::atomic<bool> stop{false};
    std::atomic<double> cpu{0.0};
    ReflectorCounters counters;
    std::thread thread;
    IpEndpoint where;

    bool start() {
        DatagramSocket s = DatagramSocket::open(IpFamily::v4);
        if (!s.valid() || !s.bind({*IpAddress::parse("127.0.0.1"), 0}))
            return false;
        where = *s.local_endpoint();
        sockets.push_back(std::move(s));
        thread = std::thread([this] {
            const double c0 = thread_cpu_seconds();
            ReflectorOptions o;
            o.max_sessions_per_address = 1000000;
            counters = run_reflector(sockets, o, stop, {});
            cpu = thread_cpu_seconds() - c0;
        });
        return true;
    }
    void finish() {
        stop = true;
        thread.join();
    }
};

double arg(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atof(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const int streams = static_cast<int>(arg(argc, argv, "--streams", 100));
    const double seconds = arg(argc, argv, "--seconds", 10);
    const double flood_seconds = arg(argc, argv, "--flood-seconds", 3);
    std::string codec = "g711";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--codec") == 0)
            codec = argv[i + 1];

    {
        Reflector r;
        if (!r.start())
            return 1;
        std::vector<std::shared_ptr<StreamSender>> senders;
        const double cpu0 = bench::cpu_seconds();
        for (int i = 0; i < streams; ++i) {
            StreamOptions o;
            o.reflector = r.where;
            o.profile = *stream_profile(codec);
            o.ssid = static_cast<std::uint16_t>(i + 1);
            senders.push_back(StreamSender::create(o));
            if (!senders.back()->start())
                return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        for (auto& s : senders)
            s->running = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        for (auto& s : senders)
            s->stop();
        r.finish();
        const double cpu = bench::cpu_seconds() - cpu0;
        std::int64_t sent = 0, answered = 0;
        for (auto& s : senders) {
            const StreamFigures f = s->figures(seconds + 2.0);
            sent += f.sent;
            answered += f.answered;
        }
        const double reflector_cpu = r.cpu.load();
        std::printf("{\"bench\":\"stream\",\"streams\":%d,\"pps_each_way\":%.0f,\"sent\":%lld,\"answered\":%lld,"
                    "\"loss\":%.4f,\"sender_us_per_packet\":%.2f,\"reflector_us_per_packet\":%.2f}\n",
                    streams, static_cast<double>(sent) / seconds, static_cast<long long>(sent),
                    static_cast<long long>(answered), sent ? 1.0 - static_cast<double>(answered) / sent : 0.0,
                    sent ? (cpu - reflector_cpu) / static_cast<double>(sent) * 1e6 : 0.0,
                    r.counters.reflected ? reflector_cpu / static_cast<double>(r.counters.reflected) * 1e6 : 0.0);
    }

    {
        Reflector r;
        if (!r.start())
            return 1;
        // Two blasters without pacing, each from its own socket; their answers are read and dropped.
        std::atomic<bool> stop{false};
        std::vector<std::thread> blasters;
        for (int b = 0; b < 2; ++b)
            blasters.emplace_back([&, b] {
                DatagramSocket s = DatagramSocket::open(IpFamily::v4);
                StreamOptions o;
                o.ssid = static_cast<std::uint16_t>(b + 1);
                std::uint32_t seq = 0;
                while (!stop.load()) {
                    for (int i = 0; i < 32; ++i)
                        s.send_to(encode_sender(stream_test_packet(o, seq++, WallTime{}, {}), StampMode::unauthenticated),
                                  r.where);
                    while (s.receive(0)) {
                    }
                }
            });
        std::this_thread::sleep_for(std::chrono::duration<double>(flood_seconds));
        stop = true;
        for (auto& t : blasters)
            t.join();
        r.finish();
        std::printf("{\"bench\":\"reflector_flood\",\"reflected\":%llu,\"reflector_cpu_s\":%.3f,\"pps_per_core\":%.0f}\n",
                    static_cast<unsigned long long>(r.counters.reflected), r.cpu.load(),
                    r.cpu.load() > 0 ? static_cast<double>(r.counters.reflected) / r.cpu.load() : 0.0);
    }
    return 0;
}
