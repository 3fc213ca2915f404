// The poll over sockets that c-ares drives: readiness per socket, the count, and the wait alone
// when there is nothing to wait for.
#include "core/platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvane {
namespace {

Socket bound_udp() {
    Socket s = Socket::udp();
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(s.bind_local("127.0.0.1"));
    return s;
}

PollItem item(const Socket& s, bool read, bool write) {
    PollItem i;
    i.socket = s.native_handle();
    i.want_read = read;
    i.want_write = write;
    i.readable = i.writable = true; // stale marks from an earlier poll must be cleared
    return i;
}

TEST(SocketPoll, MarksOnlyTheReadySockets) {
    ASSERT_TRUE(sockets_ready());
    Socket waiting = bound_udp();
    Socket idle = bound_udp();
    Socket sender = Socket::udp();
    const auto to = waiting.local_endpoint();
    ASSERT_TRUE(to);
    ASSERT_TRUE(sender.send_to("x", {0x7f000001, to->port}));

    struct Case {
        const char* what;
        std::vector<PollItem> items;
        std::size_t ready;
        std::vector<std::pair<bool, bool>> marks; // readable, writable per item
    };
    const std::vector<Case> cases = {
        {"a datagram waits on one of two", {item(waiting, true, false), item(idle, true, false)}, 1,
         {{true, false}, {false, false}}},
        {"writable asked, readable not", {item(idle, false, true)}, 1, {{false, true}}},
        {"both asked of both", {item(waiting, true, true), item(idle, true, true)}, 2, {{true, true}, {false, true}}},
        {"nothing to read", {item(idle, true, false)}, 0, {{false, false}}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // A datagram already queued on loopback is ready at once; the wait only bounds a failure.
        EXPECT_EQ(poll_sockets(c.items, c.ready ? 5000 : 0), c.ready);
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(c.items[i].readable, c.marks[i].first) << "item " << i;
            EXPECT_EQ(c.items[i].writable, c.marks[i].second) << "item " << i;
        }
    }
    EXPECT_EQ(waiting.recv_from(16).bytes, "x"); // the poll left the datagram where it was
}

TEST(SocketPoll, WithNoSocketsWaitsTheTime) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    EXPECT_EQ(poll_sockets({}, 30), 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(poll_sockets({}, -5), 0u); // a negative time is no wait, not a wait without end
}

} // namespace
} // namespace corvane
