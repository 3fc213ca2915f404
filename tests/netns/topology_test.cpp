// The namespace topology itself: traffic really crosses both routers, the loss and counter
// helpers act on it, and nothing of it survives the test, whichever way the test ends.
#include "support/common/fixtures.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using corvane::test::shell;
using corvane::test::Topology;
using Node = Topology::Node;
using Chain = Topology::Chain;

namespace {

bool netns_exists(const std::string& name) { return access(("/run/netns/" + name).c_str(), F_OK) == 0; }

} // namespace

TEST(Topology, RoutesThroughBothRoutersAndCountsAndDrops) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();

    // The server sees the client's own address (routers forward, nothing translates), and its
    // TTL shows the two routers in between.
    ASSERT_TRUE(net.add_counter(Node::server, Chain::input, "from_client",
                                "ip saddr 192.0.2.2 icmp type echo-request"));
    auto ping = net.exec(Node::client, "ping -n -c 2 -i 0.2 -W 2 203.0.113.10");
    EXPECT_EQ(ping.rc, 0) << ping.output;
    EXPECT_NE(ping.output.find("ttl=62"), std::string::npos) << ping.output;
    EXPECT_EQ(net.counter_packets(Node::server, "from_client"), 2);

    // Dropping at the server: the counter, inserted first, still sees the requests.
    ASSERT_TRUE(net.drop_echo_requests(Node::server));
    ping = net.exec(Node::client, "ping -n -c 1 -W 1 203.0.113.10");
    EXPECT_NE(ping.rc, 0) << ping.output;
    EXPECT_EQ(net.counter_packets(Node::server, "from_client"), 3);
    // The routers still answer.
    EXPECT_EQ(net.exec(Node::client, "ping -n -c 1 -W 2 198.51.100.2").rc, 0);

    // Random loss of 100 % on the router's forward path drops everything; clearing restores it.
    ASSERT_TRUE(net.clear_rules(Node::server));
    ASSERT_TRUE(net.drop_random(Node::r1, Chain::forward, 100, "ip daddr 203.0.113.10"));
    EXPECT_NE(net.exec(Node::client, "ping -n -c 1 -W 1 203.0.113.10").rc, 0);
    ASSERT_TRUE(net.clear_rules(Node::r1));
    EXPECT_EQ(net.exec(Node::client, "ping -n -c 1 -W 2 203.0.113.10").rc, 0);
    EXPECT_EQ(net.counter_packets(Node::server, "from_client"), 4);
    EXPECT_EQ(net.counter_packets(Node::server, "no_such_counter"), std::nullopt);

    // run_in moves only its own thread: the function sees the client's interface, we do not.
    bool sees_client_link = false;
    ASSERT_TRUE(net.run_in(Node::client, [&] {
        sees_client_link = shell("ip -br addr show dev to-r1").output.find("192.0.2.2") != std::string::npos;
    }));
    EXPECT_TRUE(sees_client_link);
    EXPECT_NE(shell("ip -br addr show dev to-r1").rc, 0);
}

TEST(Topology, DestructorRemovesEveryNamespace) {
    CORVANE_NEED_NETNS();
    std::vector<std::string> names;
    {
        Topology net;
        ASSERT_TRUE(net.ok()) << net.error();
        for (Node n : {Node::client, Node::r1, Node::r2, Node::server}) {
            names.push_back(net.ns(n));
            EXPECT_TRUE(netns_exists(names.back())) << names.back();
        }
    }
    for (const auto& name : names)
        EXPECT_FALSE(netns_exists(name)) << name;
}

TEST(Topology, SignalRemovesTheNamespacesOfTheDyingProcess) {
    CORVANE_NEED_NETNS();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Topology net;
        const std::string line = (net.ok() ? net.ns(Node::client) : "failed: " + net.error()) + "\n";
        (void)!write(fds[1], line.data(), line.size());
        close(fds[1]);
        raise(SIGTERM);
        _exit(0); // not reached: SIGTERM ends the process after the handler
    }
    close(fds[1]);
    std::string name;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        name.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    ASSERT_FALSE(name.empty());
    name.pop_back();
    ASSERT_EQ(name.rfind("failed", 0), std::string::npos) << name;
    EXPECT_FALSE(netns_exists(name)) << name;
}

TEST(Topology, LeftoversOfDeadProcessesAreRemoved) {
    CORVANE_NEED_NETNS();
    // A pid that surely belongs to no process: a child that has ended and been reaped.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string stale = "cvt" + std::to_string(child) + "-1-client";
    ASSERT_EQ(shell("ip netns add " + stale).rc, 0);
    // Someone else's namespace that only looks similar is left alone.
    const std::string foreign = "cvtx" + std::to_string(getpid());
    ASSERT_EQ(shell("ip netns add " + foreign).rc, 0);

    Topology::remove_leftovers();
    EXPECT_FALSE(netns_exists(stale));
    EXPECT_TRUE(netns_exists(foreign));
    shell("ip netns del " + foreign);
    if (netns_exists(stale))
        shell("ip netns del " + stale);
}
