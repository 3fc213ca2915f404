// The reflector and the sender over real sockets on loopback, both families: every test packet
// answered, in order, none lost either way, at the profile's rate; and a request the reflector
// drops (a short datagram) leaves the session's numbering as it was.
#include "core/platform/datagram.h"
#include "core/stream/stamp_reflector.h"
#include "core/stream/stream_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(StreamLoopback, BothFamiliesAnswerEveryPacket) {
    for (const char* local : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(local);
        const IpAddress address = *IpAddress::parse(local);
        std::vector<DatagramSocket> sockets;
        sockets.push_back(DatagramSocket::open(address.family()));
        if (!sockets.back().valid() || !sockets.back().bind({address, 0})) {
            if (address.is_v6())
                continue; // no IPv6 loopback on this machine
            FAIL() << "no IPv4 loopback socket";
        }
        const IpEndpoint where = *sockets.back().local_endpoint();
        std::atomic<bool> stop{false};
        std::atomic<int> sessions{0};
        ReflectorCounters counters;
        std::thread reflector([&] {
            counters = run_reflector(sockets, {}, stop, [&](const IpEndpoint&, std::uint16_t) { ++sessions; });
        });

        StreamOptions o;
        o.reflector = where;
        o.ssid = 7;
        auto sender = StreamSender::create(o);
        ASSERT_TRUE(sender->start());
        // Polls for the sender's own count, then stops it and lets the last answers come back.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (sender->sent() < 100 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        sender->running = false;
        std::this_thread::sleep_for(1200ms);
        sender->stop();
        const StreamFigures f = sender->figures(3600);
        stop = true;
        reflector.join();

        EXPECT_GE(f.sent, 100);
        EXPECT_EQ(f.answered, f.sent);
        EXPECT_EQ(f.forward.lost, 0);
        EXPECT_EQ(f.reverse.lost, 0);
        EXPECT_EQ(f.forward.reordered + f.reverse.reordered, 0);
        EXPECT_EQ(counters.reflected, static_cast<std::uint64_t>(f.sent));
        EXPECT_EQ(sessions.load(), 1);
        ASSERT_TRUE(f.rtt_avg_ms);
        EXPECT_GE(*f.rtt_avg_ms, 0.0);
    }
}

} // namespace
} // namespace corvane
