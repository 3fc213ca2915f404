// The voice stream across client -> r1 -> r2 -> server with corvane-cli reflect on the server:
// loss injected one way shows in that direction's loss and MOS, the marking arrives as sent
// unless a router clears it, G.711 keeps its 50 packets a second, and both ends work with an
// independent STAMP peer (tests/support/peers/stamp_peer.py, base packets only, as a TWAMP-light
// peer sends them).
#include "core/platform/ip_address.h"
#include "core/stream/stream_sender.h"
#include "core/stream/stream_text.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>

#include <iostream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace corvane;
using namespace std::chrono_literals;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A process started in a node's namespace in the background, killed by its pid at the end.
class Background {
public:
    Background(const Topology& net, Node node, const std::string& command, const std::string& name)
        : net_(net), node_(node),
          log_(fs::temp_directory_path() / ("corvane_stream_" + name + "_" + std::to_string(::getpid()) + ".log")) {
        const auto r = net.exec(node, command + " </dev/null >" + log_.string() + " 2>&1 & echo $!");
        pid_ = std::atoi(r.output.c_str());
    }
    ~Background() {
        if (pid_ > 0)
            net_.exec(node_, "kill " + std::to_string(pid_));
        fs::remove(log_);
    }
    std::string log() const { return read_file(log_); }
    // Polls the log for `text`, up to `limit`.
    bool wait_for(const std::string& text, std::chrono::seconds limit = 10s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    const Topology& net_;
    Node node_;
    fs::path log_;
    int pid_ = 0;
};

std::string reflector_command(int port) {
    return std::string(CORVANE_CLI_PATH) + " reflect --listen " + std::to_string(port);
}

// A G.711 stream from the client to the server's port, running until finish().
std::shared_ptr<StreamSender> start_stream(const Topology& net, int port, bool cos = true) {
    StreamOptions o;
    o.reflector = {*IpAddress::parse(Topology::server_ip), static_cast<std::uint16_t>(port)};
    o.ssid = static_cast<std::uint16_t>(port);
    o.class_of_service = cos;
    std::shared_ptr<StreamSender> s = StreamSender::create(o);
    bool started = false;
    // The sender's socket and thread are made inside the client's namespace.
    EXPECT_TRUE(net.run_in(Node::client, [&] { started = s->start(); }));
    EXPECT_TRUE(started);
    return s;
}

StreamFigures finish(const std::shared_ptr<StreamSender>& s, double seconds) {
    s->running = false;
    std::this_thread::sleep_for(1200ms); // the last answers' time
    s->stop();
    return s->figures(seconds + 2.0);
}

class StreamNetns : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEED_NETNS();
        net = std::make_unique<Topology>();
        ASSERT_TRUE(net->ok()) << net->error();
    }
    std::unique_ptr<Topology> net;
};

TEST_F(StreamNetns, LossEachWayMarkingAndRate) {
    // Three reflectors, one per case, so that the cases run side by side for 30 s.
    Background forward_loss(*net, Node::server, reflector_command(862), "r862");
    Background reverse_loss(*net, Node::server, reflector_command(863), "r863");
    Background cleared(*net, Node::server, reflector_command(864), "r864");
    for (const Background* b : {&forward_loss, &reverse_loss, &cleared})
        ASSERT_TRUE(b->wait_for("reflecting on")) << b->log();

    ASSERT_TRUE(net->drop_random(Node::r1, Topology::Chain::forward, 10, "udp dport 862"));
    ASSERT_TRUE(net->drop_random(Node::r1, Topology::Chain::forward, 10, "udp sport 863"));
    const auto r = net->exec(Node::r2, "iptables -t mangle -A FORWARD -p udp --dport 864 -j DSCP --set-dscp 0");
    ASSERT_EQ(r.rc, 0) << r.output;

    auto a = start_stream(*net, 862);
    auto b = start_stream(*net, 863);
    auto c = start_stream(*net, 864);
    std::this_thread::sleep_for(30s);
    const StreamFigures fa = finish(a, 30), fb = finish(b, 30), fc = finish(c, 30);
    // The figures, for the test's log.
    for (const StreamFigures* f : {&fa, &fb, &fc})
        std::cout << "sent " << f->sent << ", answered " << f->answered << "\n" << stream_table_text(*f, 46);

    // G.711: 50 packets a second.
    for (const StreamFigures* f : {&fa, &fb, &fc}) {
        EXPECT_GE(f->sent, 1300);
        EXPECT_LE(f->sent, 1700);
    }
    // 10 % on the way out: forward 5-17 %, reverse at most 2 %; the forward call sounds worse.
    EXPECT_GE(fa.forward.loss_pc, 5.0);
    EXPECT_LE(fa.forward.loss_pc, 17.0);
    EXPECT_LE(fa.reverse.loss_pc, 2.0);
    ASSERT_TRUE(fa.forward.quality && fa.reverse.quality);
    EXPECT_LT(fa.forward.quality->mos, fa.reverse.quality->mos);
    // And on the way back.
    EXPECT_GE(fb.reverse.loss_pc, 5.0);
    EXPECT_LE(fb.reverse.loss_pc, 17.0);
    EXPECT_LE(fb.forward.loss_pc, 2.0);
    ASSERT_TRUE(fb.forward.quality && fb.reverse.quality);
    EXPECT_LT(fb.reverse.quality->mos, fb.forward.quality->mos);

    // The stream arrives marked EF (46) and its answers come back EF; a router that clears the
    // marking shows as forward DSCP 0.
    EXPECT_EQ(fa.forward.dscp, 46);
    EXPECT_EQ(fa.reverse.dscp, 46);
    EXPECT_EQ(fc.forward.dscp, 0);
    // The same through monitor: the "Voice stream" table and a history line on the marking.
    const auto mon = net->exec(Node::client, "env -u APPDATA -u XDG_CONFIG_HOME HOME=" +
                                                 fs::temp_directory_path().string() + "/corvane_stream_home_" +
                                                 std::to_string(::getpid()) + " " + CORVANE_CLI_PATH +
                                                 " monitor " + Topology::server_ip + " --stream " +
                                                 Topology::server_ip + ":864 --duration 15 --no-live --no-history");
    fs::remove_all(fs::temp_directory_path() / ("corvane_stream_home_" + std::to_string(::getpid())));
    EXPECT_EQ(mon.rc, 0) << mon.output;
    EXPECT_NE(mon.output.find("Voice stream to 203.0.113.10:864: sent EF, arrived CS0"), std::string::npos)
        << mon.output;
    EXPECT_NE(mon.output.find("Direction\tLoss %\tJitter (ms)\tDelay (ms)\tMOS\tDSCP\nforward\t0.0\t"),
              std::string::npos)
        << mon.output;
    EXPECT_EQ(fc.reverse.dscp, 46);
    EXPECT_EQ(fc.forward.loss_pc, 0.0);
    // Two routers on the way: the reflector saw TTL 62.
    EXPECT_EQ(fa.arrival_ttl, 62);

    EXPECT_TRUE(forward_loss.wait_for("new session from 192.0.2.2:")) << forward_loss.log();
}

TEST_F(StreamNetns, IndependentPeerAtEitherEnd) {
    // Our sender against the independent reflector: sequence numbers, timestamps and the TTL come
    // back; it answers no TLVs, and loss, jitter and MOS are there all the same.
    Background peer(*net, Node::server,
                    std::string("python3 ") + CORVANE_STAMP_PEER_SCRIPT + " reflect 9862 --ready /dev/stdout", "peer");
    ASSERT_TRUE(peer.wait_for("ready")) << peer.log();
    auto s = start_stream(*net, 9862);
    std::this_thread::sleep_for(5s);
    const StreamFigures f = finish(s, 5);
    EXPECT_GE(f.sent, 200);
    EXPECT_EQ(f.answered, f.sent);
    EXPECT_EQ(f.forward.lost, 0);
    EXPECT_EQ(f.reverse.lost, 0);
    EXPECT_EQ(f.forward.reordered, 0);
    EXPECT_EQ(f.arrival_ttl, 62);
    EXPECT_FALSE(f.forward.dscp); // no Class-of-Service answer
    ASSERT_TRUE(f.forward.quality && f.reverse.quality);
    EXPECT_GT(f.forward.quality->mos, 4.0);
    ASSERT_TRUE(f.rtt_avg_ms);
    EXPECT_LT(*f.rtt_avg_ms, 100.0);

    // The independent sender against our reflector: every packet answered with its own sequence
    // number, its timestamp returned and TTL 62 reported.
    Background reflector(*net, Node::server, reflector_command(862), "r862peer");
    ASSERT_TRUE(reflector.wait_for("reflecting on")) << reflector.log();
    const auto out = net->exec(Node::client, std::string("python3 ") + CORVANE_STAMP_PEER_SCRIPT + " send " +
                                                 Topology::server_ip + " 862 100 0.02");
    ASSERT_EQ(out.rc, 0) << out.output;
    EXPECT_NE(out.output.find("done 100 100"), std::string::npos) << out.output;
    std::istringstream lines(out.output);
    std::string word;
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long r_seq = -1, s_seq = -1, ttl = -1, t1_ok = -1, length = -1;
        double rtt = -1;
        fields >> word;
        if (word != "seq")
            continue;
        fields >> r_seq >> s_seq >> ttl >> t1_ok >> rtt >> length;
        EXPECT_EQ(r_seq, s_seq) << line; // a session of its own, numbered from 0 like the sender's
        EXPECT_EQ(ttl, 62) << line;
        EXPECT_EQ(t1_ok, 1) << line;
        EXPECT_EQ(length, 44) << line; // never longer than the request
        EXPECT_GE(rtt, 0.0) << line;
        ++n;
    }
    EXPECT_EQ(n, 100);
}

// A wire with a delay line in one direction: client 192.0.2.2 -- bridge, tap A | vde_switch hub
// -> wirefilter -> tap B, bridge -- server 192.0.2.10, the bridges and taps in a middle namespace
// (the kernel here has no netem). Its processes are ended by their process group, its namespaces
// deleted, when it goes.
class DelayWire {
public:
    // `forward` and `reverse`: wirefilter delays ("20+8U"; empty for none).
    DelayWire(const std::string& forward, const std::string& reverse) {
        const std::string tag = "cvt" + std::to_string(::getpid()) + "-9";
        c_ = tag + "0-client";
        m_ = tag + "1-wire";
        s_ = tag + "2-server";
        dir_ = fs::temp_directory_path() / ("corvane_wire_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::string delay;
        if (!forward.empty())
            delay += " -d LR" + forward;
        if (!reverse.empty())
            delay += " -d RL" + reverse;
        const std::string sock = (dir_ / "hub").string();
        const std::string steps[] = {
            "ip netns add " + c_, "ip netns add " + m_, "ip netns add " + s_,
            "ip -n " + m_ + " link add name c1 type veth peer name c0 netns " + c_,
            "ip -n " + m_ + " link add name s1 type veth peer name s0 netns " + s_,
            "ip -n " + c_ + " addr add 192.0.2.2/24 dev c0", "ip -n " + s_ + " addr add 192.0.2.10/24 dev s0",
            "ip -n " + c_ + " link set c0 up", "ip -n " + s_ + " link set s0 up",
            "ip -n " + c_ + " link set lo up", "ip -n " + s_ + " link set lo up",
            "ip -n " + m_ + " link add name brc type bridge", "ip -n " + m_ + " link add name brs type bridge",
            "ip -n " + m_ + " tuntap add dev tapa mode tap", "ip -n " + m_ + " tuntap add dev tapb mode tap",
            "ip -n " + m_ + " link set c1 master brc", "ip -n " + m_ + " link set tapa master brc",
            "ip -n " + m_ + " link set s1 master brs", "ip -n " + m_ + " link set tapb master brs",
            "for d in c1 s1 tapa tapb brc brs; do ip -n " + m_ + " link set $d up || exit 1; done",
            "ip netns exec " + m_ + " vde_switch --daemon --pidfile " + (dir_ / "hub.pid").string() +
                " --hub --tap tapa --sock " + sock + " </dev/null >" + (dir_ / "hub.log").string() + " 2>&1",
            "for i in $(seq 50); do [ -e " + sock + "/ctl ] && exit 0; sleep 0.1; done; exit 1",
            "ip netns exec " + m_ + " setsid -f sh -c 'echo $$ >" + (dir_ / "filter.pid").string() +
                "; sleep infinity | wirefilter -v " + sock + ":tap://tapb" + delay + "' </dev/null >" +
                (dir_ / "filter.log").string() + " 2>&1",
            // Both ends know each other's hardware address, so no ARP waits on the delay line.
            "ip netns exec " + c_ + " ping -c 1 -W 5 192.0.2.10",
        };
        for (const auto& step : steps) {
            const auto r = test::shell(step);
            if (r.rc != 0) {
                error_ = step + ": " + r.output;
                return;
            }
        }
    }
    ~DelayWire() {
        // The filter's shell leads its own process group (setsid); the hub is one daemon.
        if (const int pid = std::atoi(read_file(dir_ / "filter.pid").c_str()); pid > 0)
            test::shell("kill -- -" + std::to_string(pid) + " 2>/dev/null");
        if (const int pid = std::atoi(read_file(dir_ / "hub.pid").c_str()); pid > 0)
            test::shell("kill " + std::to_string(pid) + " 2>/dev/null");
        for (const auto& ns : {c_, m_, s_})
            test::shell("ip netns del " + ns + " 2>/dev/null");
        fs::remove_all(dir_);
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::string in_client(const std::string& command) const { return "ip netns exec " + c_ + " " + command; }
    std::string in_server(const std::string& command) const { return "ip netns exec " + s_ + " " + command; }

private:
    std::string c_, m_, s_, error_;
    fs::path dir_;
};

// The jitter column of a direction's row in corvane-cli stream's table.
std::optional<double> jitter_of(const std::string& table, const std::string& direction) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(direction + "\t"))
            continue;
        std::istringstream cells(line);
        std::string cell;
        for (int i = 0; i < 6 && std::getline(cells, cell, '\t'); ++i) {
        }
        return std::stod(cell);
    }
    return std::nullopt;
}

TEST(StreamJitter, JitterAddedOneWayShowsThatWayOnly) {
    CORVANE_NEED_NETNS();
    if (test::shell("command -v wirefilter && command -v vde_switch").rc != 0)
        GTEST_SKIP() << "wirefilter and vde_switch (vde2) are not installed";
    // Forward delays uniform in 12-28 ms: under the 20 ms spacing apart, so nothing is reordered,
    // and RFC 3550's jitter of independent delays uniform over a width w is w / 3: 5.33 ms.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "reverse");
        DelayWire wire(forward ? "20+8U" : "", forward ? "" : "20+8U");
        ASSERT_TRUE(wire.ok()) << wire.error();
        const fs::path log = fs::temp_directory_path() / ("corvane_wire_reflector_" + std::to_string(::getpid()));
        const auto started = test::shell(wire.in_server(std::string(CORVANE_CLI_PATH) + " reflect --listen 862 </dev/null >" +
                                                        log.string() + " 2>&1 & echo $!"));
        const int pid = std::atoi(started.output.c_str());
        ASSERT_GT(pid, 0);
        const auto out = test::shell(wire.in_client(std::string(CORVANE_CLI_PATH) + " stream 192.0.2.10 --seconds 20"));
        test::shell("kill " + std::to_string(pid));
        fs::remove(log);
        ASSERT_EQ(out.rc, 0) << out.output;
        std::cout << out.output; // the figures, for the test's log
        const auto fwd = jitter_of(out.output, "forward");
        const auto rev = jitter_of(out.output, "reverse");
        ASSERT_TRUE(fwd && rev) << out.output;
        const double added = 16.0 / 3.0;
        const double jittery = forward ? *fwd : *rev;
        const double steady = forward ? *rev : *fwd;
        EXPECT_NEAR(jittery, added, 0.2 * added) << out.output;
        EXPECT_LT(steady, 0.2 * added) << out.output;
    }
}

} // namespace
