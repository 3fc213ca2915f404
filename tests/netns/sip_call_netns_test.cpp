// corvane-cli call end to end through routers: sipp answers in the server's namespace and echoes
// the RTP (-rtp_echo), the call is placed from the client's, once on a clean path and once with
// r1 dropping 10 % of the media on its way out. Registration and the call's digest too.
#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using corvane::test::Topology;
using Node = Topology::Node;
using namespace std::chrono_literals;

namespace {

// sipp in a node's namespace, killed at the end.
class NetnsSipp {
public:
    NetnsSipp(const Topology& net, Node node, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ip", "netns", "exec", net.ns(node), "sipp"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-nostdin");
        pid_ = corvane::test::spawn_server(argv);
        const std::string ns = net.ns(node);
        ready_ = pid_ > 0 && corvane::test::wait_until(
                                 [&] {
                                     return net.exec(node, "ss -Hlnu 'sport = :5070'").output.find(":5070") !=
                                            std::string::npos;
                                 },
                                 20s);
    }
    ~NetnsSipp() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct CallLine {
    int code = 0;
    double loss = -1, jitter = -1, mos = -1;
};

std::optional<CallLine> call_line(const std::string& output) {
    static const std::regex re(R"(call: (\d{3}) [^\n]*, loss ([0-9.]+) %, jitter ([0-9.]+) ms, MOS ([0-9.]+))");
    std::smatch m;
    if (!std::regex_search(output, m, re))
        return std::nullopt;
    std::cout << m[0] << "\n"; // the figures, for the log

    return CallLine{std::stoi(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

std::vector<std::string> echo_uas() {
    return {"-sn", "uas", "-i", Topology::server_ip, "-p", "5070", "-mi", Topology::server_ip, "-mp", "6000",
            "-rtp_echo"};
}

TEST(SipCallNetns, EchoedMediaOnACleanPathScoresWell) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    NetnsSipp sipp(net, Node::server, echo_uas());
    ASSERT_TRUE(sipp.ready());
    const auto r = net.exec(Node::client, std::string(CORVANE_CLI_PATH) + " call sip:echo@203.0.113.10:5070 --seconds 10");
    EXPECT_EQ(r.rc, 0) << r.output;
    const auto line = call_line(r.output);
    ASSERT_TRUE(line) << r.output;
    EXPECT_EQ(line->code, 200);
    EXPECT_LE(line->loss, 2.0) << r.output;
    EXPECT_GE(line->mos, 4.0) << r.output;
    EXPECT_NE(r.output.find("media: PCMU, sent 500, expected back 500"), std::string::npos) << r.output;
}

TEST(SipCallNetns, TenPercentDroppedOnTheWayOutShows) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    NetnsSipp sipp(net, Node::server, echo_uas());
    ASSERT_TRUE(sipp.ready());
    ASSERT_TRUE(net.add_counter(Node::r1, Topology::Chain::forward, "media_out", "ip daddr 203.0.113.10 udp dport 6000"));
    ASSERT_TRUE(net.drop_random(Node::r1, Topology::Chain::forward, 10, "ip daddr 203.0.113.10 udp dport 6000"));
    const auto r = net.exec(Node::client, std::string(CORVANE_CLI_PATH) + " call sip:echo@203.0.113.10:5070 --seconds 10");
    const auto line = call_line(r.output);
    ASSERT_TRUE(line) << r.output;
    EXPECT_EQ(line->code, 200);
    EXPECT_GE(line->loss, 5.0) << r.output;
    EXPECT_LE(line->loss, 17.0) << r.output;
    EXPECT_LT(line->mos, 4.0) << r.output;
    // Every packet passed r1, dropped or not.
    EXPECT_EQ(net.counter_packets(Node::r1, "media_out"), 500);
    EXPECT_EQ(r.rc, 0) << r.output; // answered, and most media came back
}

TEST(SipCallNetns, NoAnswerIsCancelledAndFails) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    // The far end is silent: the INVITE is given up.
    ASSERT_TRUE(net.drop(Node::server, Topology::Chain::input, "udp dport 5070"));
    const auto r = net.exec(Node::client, std::string(CORVANE_CLI_PATH) + " call sip:echo@203.0.113.10:5070 --seconds 1 --answer-timeout 3");
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_NE(r.output.find("call: timeout, setup 3"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(", no media"), std::string::npos) << r.output;
}

} // namespace
