#include "core/probing/hop_monitor.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace corvane {
namespace {

using test::FakeRunner;
using test::wait_until;

const HopInfo kHop{3, "192.0.2.1", ""};
const char* kReply = "Reply from 192.0.2.1: bytes=32 time=14ms TTL=117\n";
const char* kHelpWithSource = "Options:\n    -S srcaddr     Source address to use.\n";

std::shared_ptr<FakeRunner> replying(const char* help = kHelpWithSource) {
    return std::make_shared<FakeRunner>([help](const Argv& argv) {
        if (argv.size() == 2 && argv[1] == "/?")
            return CommandResult{0, help};
        return CommandResult{0, kReply};
    });
}

std::shared_ptr<HopMonitor> make(std::shared_ptr<FakeRunner> runner, int window = 60, double interval = 1.0,
                                 std::optional<std::string> source = std::nullopt) {
    auto m = HopMonitor::create(kHop, window, interval, 900, std::move(source), runner, windows_dialect());
    m->sleep = [](double) {};
    return m;
}

TEST(HopMonitor, ConstructorAppliesMinimaAndTrimsTheSource) {
    auto m = make(replying(), 3, 0.1, "   ");
    EXPECT_EQ(m->window, 5);
    EXPECT_EQ(m->interval, 0.2);
    EXPECT_EQ(m->timeout_ms, 900);
    EXPECT_FALSE(m->local_ip.has_value());
    EXPECT_EQ(make(replying(), 60, 1.0, " 192.0.2.50\t")->local_ip, "192.0.2.50");
    EXPECT_TRUE(m->running.load());
    EXPECT_EQ(m->whois(), nullptr);
}

TEST(HopMonitor, BlankSourceSendsNoSourceAndNeverChecksHelp) {
    auto runner = replying();
    auto m = make(runner, 60, 1.0, " ");
    m->start();
    ASSERT_TRUE(wait_until([&] { return m->recorded.load() >= 3; }));
    m->running = false;
    ASSERT_TRUE(m->join(std::chrono::seconds(30)));
    for (const auto& argv : runner->calls())
        EXPECT_EQ(argv, (Argv{"ping", "-n", "1", "-w", "900", "192.0.2.1"}));
}

TEST(HopMonitor, SourceAddressChecksHelpOnceOnTheFirstRound) {
    for (const char* help : {kHelpWithSource, "Options:\n    -S source      Something else.\n"}) {
        auto runner = replying(help);
        auto m = make(runner, 60, 1.0, "192.0.2.50");
        m->start();
        ASSERT_TRUE(wait_until([&] { return m->recorded.load() >= 3; }));
        m->running = false;
        ASSERT_TRUE(m->join(std::chrono::seconds(30)));
        const auto calls = runner->calls();
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls[0], (Argv{"ping", "/?"}));
        const bool with_source = help == kHelpWithSource;
        const Argv probe = with_source ? Argv{"ping", "-n", "1", "-w", "900", "-S", "192.0.2.50", "192.0.2.1"}
                                       : Argv{"ping", "-n", "1", "-w", "900", "192.0.2.1"};
        for (std::size_t i = 1; i < calls.size(); ++i)
            EXPECT_EQ(calls[i], probe) << "call " << i;
    }
}

TEST(HopMonitor, WindowKeepsTheLatestRounds) {
    std::atomic<int> round{0};
    auto runner = std::make_shared<FakeRunner>([&](const Argv&) {
        // The first round is lost; every later one is a reply.
        return CommandResult{0, round.fetch_add(1) == 0 ? "Request timed out.\n" : kReply};
    });
    auto m = make(runner, 60);
    m->sleep = [&](double) {
        if (m->sent.load() >= 61)
            m->running = false;
    };
    m->start();
    ASSERT_TRUE(m->join(std::chrono::seconds(30)));
    const ProbeStats st = m->stats();
    EXPECT_EQ(st.win_sent, 60);
    EXPECT_EQ(st.win_loss, 0.0); // the lost first round has dropped out
    EXPECT_EQ(st.sent_total, 61);
    EXPECT_EQ(format_plain(st.avg_rtt), "14");
    EXPECT_EQ(st.loss_total, (1.0 - 60.0 / 61.0) * 100.0);
}

// Keeps what a monitor hands its round sinks.
class RecordingSink : public RoundSink {
public:
    void add_round(WallTime at, const ProbeSample& sample) override {
        std::lock_guard<std::mutex> g(mu);
        rounds.emplace_back(at, sample);
    }
    std::mutex mu;
    std::vector<std::pair<WallTime, ProbeSample>> rounds; // guarded by mu
};

TEST(HopMonitor, EverySinkGetsEveryRoundWithItsTime) {
    std::atomic<int> round{0};
    auto runner = std::make_shared<FakeRunner>([&](const Argv&) {
        return CommandResult{0, round.fetch_add(1) % 2 ? "Request timed out.\n" : kReply};
    });
    auto m = make(runner, 5);
    auto a = std::make_shared<RecordingSink>(), b = std::make_shared<RecordingSink>();
    m->add_round_sink(a);
    m->add_round_sink(b);
    m->sleep = [&](double) {
        if (m->sent.load() >= 8)
            m->running = false;
    };
    const WallTime before = std::chrono::system_clock::now();
    m->start();
    ASSERT_TRUE(m->join(std::chrono::seconds(30)));
    const WallTime after = std::chrono::system_clock::now();
    // The sinks see all 8 rounds, also those the window of 5 has pushed out.
    for (auto* sink : {a.get(), b.get()}) {
        std::lock_guard<std::mutex> g(sink->mu);
        ASSERT_EQ(sink->rounds.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            const auto& [at, sample] = sink->rounds[i];
            EXPECT_EQ(sample.ok, i % 2 == 0) << i;
            EXPECT_EQ(sample.rtt, i % 2 == 0 ? std::optional<std::int64_t>(14) : std::nullopt) << i;
            EXPECT_TRUE(at >= before && at <= after);
            if (i > 0) {
                EXPECT_GE(at, sink->rounds[i - 1].first);
            }
        }
    }
}

// A runner whose rounds block until the test opens the gate.
class RoundGate {
public:
    std::shared_ptr<FakeRunner> runner() {
        return std::make_shared<FakeRunner>([this](const Argv&) {
            std::unique_lock<std::mutex> g(mu_);
            in_round_ = true;
            cv_.notify_all();
            cv_.wait(g, [&] { return open_; });
            return CommandResult{0, kReply};
        });
    }
    bool wait_in_round() {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(30), [&] { return in_round_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> g(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool in_round_ = false, open_ = false;
};

TEST(HopMonitor, FlagClearedMidRoundStillRecordsThatRound) {
    RoundGate gate;
    auto runner = gate.runner();
    auto m = make(runner);
    m->start();
    ASSERT_TRUE(gate.wait_in_round());
    m->running = false;
    gate.open();
    ASSERT_TRUE(m->join(std::chrono::seconds(30)));
    const ProbeStats st = m->stats();
    EXPECT_EQ(st.sent_total, 1);
    EXPECT_EQ(st.win_sent, 1);
    EXPECT_EQ(st.win_loss, 0.0);
}

TEST(HopMonitor, OutlivesItsLastOutsideOwner) {
    RoundGate gate;
    auto runner = gate.runner();
    std::weak_ptr<HopMonitor> weak;
    {
        auto m = make(runner);
        weak = m;
        m->start();
        ASSERT_TRUE(gate.wait_in_round());
        m->running = false;
    }
    // Its thread still owns the monitor mid-round; once the round ends, the monitor goes away.
    EXPECT_FALSE(weak.expired());
    gate.open();
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
}

// A native engine that answers every echo and notes the address each was sent to.
class RecordingEngine : public IcmpEngine {
public:
    const char* path() const override { return "test"; }
    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>&) override {
        struct Echo : IcmpEcho {
            RecordingEngine& engine;
            explicit Echo(RecordingEngine& e) : engine(e) {}
            std::optional<double> echo(const std::string& ip, int) override {
                std::lock_guard<std::mutex> g(engine.mutex);
                engine.sent_to.push_back(ip);
                return 2.0;
            }
        };
        return std::make_unique<Echo>(*this);
    }
    std::mutex mutex;
    std::vector<std::string> sent_to; // guarded by mutex
};

TEST(HopMonitor, NativeEngineGetsTheHopsAddressWhenGivenAName) {
    for (const auto& [host, address] : {std::pair{"localhost", "127.0.0.1"}, {"192.0.2.1", "192.0.2.1"}}) {
        auto engine = std::make_shared<RecordingEngine>();
        auto m = HopMonitor::create(HopInfo{1, host, ""}, 60, 1.0, 900, std::nullopt, replying(),
                                    windows_dialect(), engine);
        m->sleep = [](double) {};
        m->start();
        ASSERT_TRUE(wait_until([&] { return m->recorded.load() >= 3; }));
        m->running = false;
        ASSERT_TRUE(m->join(std::chrono::seconds(30)));
        EXPECT_EQ(m->stats().win_loss, 0.0) << host;
        std::lock_guard<std::mutex> g(engine->mutex);
        ASSERT_FALSE(engine->sent_to.empty());
        for (const auto& ip : engine->sent_to)
            EXPECT_EQ(ip, address) << host;
    }
}

} // namespace
} // namespace corvane
