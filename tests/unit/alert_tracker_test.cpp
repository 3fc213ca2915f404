#include "core/analysis/alert_tracker.h"
#include "core/analysis/path_verdict.h"
#include "core/notify/webhook.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane {
namespace {

using test::loss_stats;
using test::window_stats;

const std::string kDash = "\xE2\x80\x94";

// Records what a fired alert did, in order.
class RecordingSink : public AlertSink {
public:
    std::vector<std::string> calls;
    std::vector<std::string> lines, messages;
    std::vector<CsvRow> rows;
    bool webhook_throws = false;

    void start_alarm(const std::string& line) override {
        calls.push_back("alarm");
        lines.push_back(line);
    }
    void append_history(const std::string& key, const std::string& line) override {
        calls.push_back("history " + key);
        EXPECT_EQ(line, lines.back());
    }
    void post_webhook(const std::string& message) override {
        calls.push_back("webhook");
        messages.push_back(message);
        if (webhook_throws)
            throw std::runtime_error("unusable URL");
    }
    void queue_row(CsvRow row) override {
        calls.push_back("row");
        rows.push_back(std::move(row));
    }
    std::vector<std::string> failures; // what notify() threw, as handed back
    void message_failed(const std::string& error) override { failures.push_back(error); }
    int fired() const { return static_cast<int>(lines.size()); }
};

// A running target of three hops with hop 3 chosen for alerting.
TargetView target(const ProbeStats& alert_hop_stats) {
    TargetView tw;
    tw.key = "198.51.100.7 [1]";
    tw.running = true;
    for (int i = 1; i <= 3; ++i) {
        HopInfo h{i, "198.51.100." + std::to_string(i), i == 3 ? "" : "r" + std::to_string(i) + ".example"};
        tw.hops.push_back(h);
        tw.monitors.push_back(HopView{h, i == 3 ? alert_hop_stats : loss_stats(60, 60), nullptr});
    }
    tw.alert_hop_num = 3;
    return tw;
}

SipView sip_probe(const ProbeStats& st, int port = 5060, std::string proto = "UDP") {
    return SipView{"192.0.2.10", port, std::move(proto), st};
}

TEST(AlertTracker, BreachIsTheLossAsComputed) {
    test::ManualClock clock;
    const AlertParams one{1, 1, 1};
    struct Case {
        int lost;
        bool fires;
    } cases[] = {{6, false}, {7, true}};
    for (const auto& c : cases) {
        AlertTracker tracker(clock, clock.mono());
        RecordingSink sink;
        tracker.evaluate(target(loss_stats(c.lost, 60)), one, "ts", sink);
        EXPECT_EQ(sink.fired(), c.fires ? 1 : 0) << c.lost << " of 60";
        ASSERT_EQ(tracker.alert_tracker().size(), 1u);
        EXPECT_EQ(tracker.alert_tracker().begin()->second.dq, std::deque<int>{c.fires ? 1 : 0});
    }
}

TEST(AlertTracker, NothingBeforeTheMinimumSamplesAndKEvaluations) {
    test::ManualClock clock;
    AlertTracker tracker(clock, clock.mono());
    RecordingSink sink;
    const AlertParams defaults;

    // 29 samples in a window of 60: skipped without a trace.
    for (int i = 0; i < 10; ++i) {
        tracker.evaluate(target(loss_stats(29, 29)), defaults, "ts", sink);
        clock.advance(1);
    }
    EXPECT_TRUE(tracker.alert_tracker().empty());

    // From 30 samples on: breaches in three of five evaluations fire at the fifth.
    const bool pattern[] = {true, false, true, false, true};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sink.fired(), 0) << i;
        tracker.evaluate(target(pattern[i] ? loss_stats(30, 30) : loss_stats(0, 30)), defaults, "ts", sink);
        clock.advance(1);
    }
    EXPECT_EQ(sink.fired(), 1);
    const auto& b = tracker.alert_tracker().at(AlertKey{"icmp", "198.51.100.7 [1]", 3, ""});
    EXPECT_EQ(b.dq, (std::deque<int>{1, 0, 1, 0, 1}));
}

TEST(AlertTracker, OnlyTheAlertHopIsEvaluatedAndSipStillIs) {
    test::ManualClock clock;
    AlertTracker tracker(clock, clock.mono());
    RecordingSink sink;
    const AlertParams one{1, 1, 1};

    TargetView tw = target(loss_stats(0, 60)); // hops 1 and 2 lose everything
    tracker.evaluate(tw, one, "ts", sink);
    EXPECT_EQ(sink.fired(), 0);
    EXPECT_EQ(tracker.alert_tracker().size(), 1u);

    for (std::optional<int> none : {std::optional<int>{}, std::optional<int>{0}}) {
        tw.alert_hop_num = none;
        tw.monitors[2].stats = loss_stats(60, 60);
        tw.sip_monitors = {sip_probe(window_stats(60, {}, "timeout"))};
        RecordingSink s;
        AlertTracker t(clock, clock.mono());
        t.evaluate(tw, one, "ts", s);
        ASSERT_EQ(s.fired(), 1);
        EXPECT_EQ(s.lines[0].rfind("[SIP ALERT]", 0), 0u);
    }

    // A target that does not run is not evaluated.
    tw.running = false;
    AlertTracker idle(clock, clock.mono());
    RecordingSink s;
    idle.evaluate(tw, one, "ts", s);
    EXPECT_TRUE(idle.alert_tracker().empty());
}

TEST(AlertTracker, CooldownHoldsThenFiresAtOnce) {
    test::ManualClock clock(1'700'000'000.25);
    AlertTracker tracker(clock, clock.mono());
    RecordingSink sink;
    const AlertParams params{1, 1, 120};
    const TargetView tw = target(loss_stats(60, 60));

    tracker.evaluate(tw, params, "ts", sink); // N = K = 1: the first breach fires
    EXPECT_EQ(sink.fired(), 1);
    EXPECT_DOUBLE_EQ(tracker.alert_tracker().begin()->second.last, 1'700'000'000.25);
    clock.advance(2);
    tracker.evaluate(tw, params, "ts", sink);
    clock.advance(117.9); // 119.9 s after the firing
    tracker.evaluate(tw, params, "ts", sink);
    EXPECT_EQ(sink.fired(), 1);
    clock.advance(0.1); // exactly the cooldown, with the fraction
    tracker.evaluate(tw, params, "ts", sink);
    EXPECT_EQ(sink.fired(), 2);
    // Evaluations during the cooldown were recorded all the same.
    EXPECT_EQ(tracker.alert_tracker().begin()->second.dq.size(), 1u);
}

// A lasting outage, evaluated once a second, fires every cooldown whatever the wall clock does:
// set back 600 s it mutes nothing, set forward it fires nothing early. The firings keep the wall
// clock's time.
TEST(AlertTracker, CooldownIgnoresTheWallClockBeingSet) {
    for (double step : {-600.0, 600.0}) {
        test::ManualClock clock(1'700'000'000.0);
        AlertTracker tracker(clock, clock.mono());
        RecordingSink sink;
        const TargetView tw = target(loss_stats(60, 60));
        std::vector<int> fired_at;
        for (int second = 0; second < 400; ++second) {
            if (second == 10)
                clock.set(epoch_seconds(clock.now()) + step);
            const int before = sink.fired();
            tracker.evaluate(tw, AlertParams{1, 1, 120}, "ts", sink);
            if (sink.fired() > before)
                fired_at.push_back(second);
            clock.advance(1);
        }
        EXPECT_EQ(fired_at, (std::vector<int>{0, 120, 240, 360})) << "wall clock stepped by " << step << " s";
        EXPECT_DOUBLE_EQ(tracker.alert_tracker().begin()->second.last, 1'700'000'360.0 + step);
    }
}

TEST(AlertTracker, AlertLinesCharacterForCharacter) {
    test::ManualClock clock;
    AlertTracker tracker(clock, clock.mono());
    RecordingSink sink;
    TargetView tw = target(window_stats(20, {10, 31, 10, 31, 20, 20}));
    tw.window = 10;
    tw.sip_monitors = {sip_probe(window_stats(60, {}, "timeout")),
                       sip_probe(window_stats(0, {20, 21, 20, 21, 20, 21}, "200 OK"), 5061, "TCP")};
    tw.sip_server_ip = "192.0.2.10";
    tw.alert_threshold = 0.0;
    tracker.evaluate(tw, AlertParams{1, 1, 1}, "2024-01-02 03:04:05", sink);

    ASSERT_EQ(sink.fired(), 3);
    EXPECT_EQ(sink.lines[0], "[ICMP ALERT] 198.51.100.7 [1] " + kDash + " Hop #3 198.51.100.3  " + kDash +
                                 " Loss 76.9%  Avg 20.3  p95 31.0  jitter 14.8");
    EXPECT_EQ(sink.lines[1], "[SIP ALERT] 198.51.100.7 [1] " + kDash + " UDP 192.0.2.10:5060 " + kDash +
                                 " Loss 100.0%  Avg None  p95 None  jitter None  Last timeout");
    EXPECT_EQ(sink.lines[2], "[SIP ALERT] 198.51.100.7 [1] " + kDash + " TCP 192.0.2.10:5061 " + kDash +
                                 " Loss 0.0%  Avg 20.5  p95 21.0  jitter 1  Last 200 OK");
    EXPECT_EQ(tracker.alert_tracker().size(), 3u);
    EXPECT_TRUE(tracker.alert_tracker().count(AlertKey{"sip", tw.key, 5061, "TCP"}));

    // The webhook texts: heading, line, snapshots.
    EXPECT_EQ(sink.messages[0], ":rotating_light: *Corvane Alert* " + kDash + " 198.51.100.7 [1]\n" + sink.lines[0] +
                                    "\n" + format_icmp_snapshot(tw));
    EXPECT_EQ(sink.messages[1], ":rotating_light: *SIP Alert* " + kDash + " 198.51.100.7 [1]\n" + sink.lines[1] +
                                    "\n" + format_sip_snapshot(tw) + "\n_ICMP snapshot:_\n" +
                                    format_icmp_snapshot(tw));

    // The rows carry the tick time.
    EXPECT_EQ(csv_line(sink.rows[0]), "2024-01-02 03:04:05,icmp,198.51.100.7 [1],3,198.51.100.3,ICMP-ALERT,,,,"
                                      "76.9,20.3,31.0,14.8,26,76.9,alert,ICMP alert\r\n");
    EXPECT_EQ(csv_line(sink.rows[1]), "2024-01-02 03:04:05,sip,198.51.100.7 [1],5060,192.0.2.10,UDP-ALERT,timeout,,,"
                                      "100.0,,,,60,100.0,alert,SIP alert\r\n");
}

TEST(AlertTracker, FiringOrderAndAFailingWebhook) {
    test::ManualClock clock;
    TargetView tw = target(loss_stats(60, 60));
    tw.sip_monitors = {sip_probe(loss_stats(60, 60))};
    for (bool throws : {false, true}) {
        AlertTracker tracker(clock, clock.mono());
        RecordingSink sink;
        sink.webhook_throws = throws;
        tracker.evaluate(tw, AlertParams{1, 1, 120}, "ts", sink);
        const std::vector<std::string> once = {"alarm", "history 198.51.100.7 [1]", "webhook", "row"};
        std::vector<std::string> expected = once;
        expected.insert(expected.end(), once.begin(), once.end());
        EXPECT_EQ(sink.calls, expected);
        // Each message that could not be handed over comes back to the sink with its reason.
        EXPECT_EQ(sink.failures, throws ? std::vector<std::string>(2, "unusable URL") : std::vector<std::string>{});
        EXPECT_EQ(sink.rows[0][1], "icmp");
        EXPECT_EQ(sink.rows[1][1], "sip");
        // The firing time is set whether or not the message went out.
        for (const auto& [key, b] : tracker.alert_tracker())
            EXPECT_GT(b.last, 0.0);
    }
}

TEST(AlertTracker, HistoryFollowsTheKInForce) {
    test::ManualClock clock;
    AlertTracker tracker(clock, clock.mono());
    RecordingSink sink;
    const TargetView bad = target(loss_stats(60, 60));
    for (int i = 0; i < 2; ++i) {
        tracker.evaluate(bad, AlertParams{3, 3, 1}, "ts", sink);
        clock.advance(1);
    }
    EXPECT_EQ(sink.fired(), 0);
    // A later Start with a larger K: the key fires once it holds that many evaluations.
    for (int i = 0; i < 3; ++i) {
        tracker.evaluate(bad, AlertParams{3, 6, 1}, "ts", sink);
        clock.advance(1);
    }
    EXPECT_EQ(sink.fired(), 0);
    tracker.evaluate(bad, AlertParams{3, 6, 1}, "ts", sink);
    EXPECT_EQ(sink.fired(), 1);
    // A smaller K keeps the newest entries.
    clock.advance(1);
    tracker.evaluate(target(loss_stats(0, 60)), AlertParams{1, 2, 1}, "ts", sink);
    EXPECT_EQ(tracker.alert_tracker().begin()->second.dq, (std::deque<int>{1, 0}));
    EXPECT_EQ(sink.fired(), 2);
}

} // namespace
} // namespace corvane

namespace corvane {
namespace {

// What a pass with alerts confirmed downstream did: the alarms and every history line.
class DownstreamSink : public AlertSink {
public:
    std::vector<std::string> alarms, history;
    void start_alarm(const std::string& line) override {
        if (line.starts_with("[ICMP ALERT]"))
            alarms.push_back(line);
    }
    void append_history(const std::string&, const std::string& line) override {
        if (!line.starts_with("[SIP ALERT]"))
            history.push_back(line);
    }
    void post_webhook(const std::string&) override {}
    void queue_row(CsvRow) override {}
    void message_failed(const std::string& error) override { ADD_FAILURE() << "notify threw: " << error; }
};

// Hops 1-3 (3 the destination) with the given losses of 60, hop 2 chosen for alerting, and the
// verdict the session would give it.
TargetView downstream_target(int hop2_lost, int dest_lost, std::optional<int> sip_lost = std::nullopt,
                             int alert_hop = 2) {
    TargetView tw;
    tw.key = "203.0.113.10 [1]";
    tw.running = true;
    const int lost[] = {0, hop2_lost, dest_lost};
    for (int i = 1; i <= 3; ++i) {
        HopInfo h{i, "203.0.113." + std::to_string(i), ""};
        tw.hops.push_back(h);
        tw.monitors.push_back(HopView{h, loss_stats(lost[i - 1], 60), nullptr});
    }
    if (sip_lost)
        tw.sip_monitors.push_back(sip_probe(loss_stats(*sip_lost, 60)));
    tw.alert_hop_num = alert_hop;
    tw.verdict = std::make_shared<const TargetVerdict>(target_verdict(tw));
    return tw;
}

TEST(AlertTracker, ConfirmedDownstream) {
    struct Case {
        const char* what;
        TargetView tw;
        bool confirm;
        bool fires;
    };
    const Case cases[] = {
        {"loss at hop 2 that does not carry on", downstream_target(30, 0), true, false},
        {"the same without confirmation", downstream_target(30, 0), false, true},
        {"loss that carries on to the destination", downstream_target(30, 12), true, true},
        {"a SIP probe breaching at the same time", downstream_target(30, 0, 60), true, true},
        {"a SIP probe that does not breach", downstream_target(30, 0, 0), true, false},
        {"the destination as alert hop", downstream_target(0, 30, std::nullopt, 3), true, true},
    };
    test::ManualClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlertTracker tracker(clock, clock.mono());
        DownstreamSink sink;
        AlertParams params{1, 1, 1};
        params.confirm_downstream = c.confirm;
        tracker.evaluate(c.tw, params, "ts", sink);
        EXPECT_EQ(sink.alarms.size(), c.fires ? 1u : 0u);
        const auto& bundle = tracker.alert_tracker().at({"icmp", c.tw.key, *c.tw.alert_hop_num, {}});
        EXPECT_EQ(bundle.held_episodes, c.fires ? 0u : 1u);
        EXPECT_EQ(bundle.dq, std::deque<int>{c.fires ? 1 : 0});
        if (!c.fires) {
            EXPECT_EQ(sink.history, std::vector<std::string>{"Alert held back: 203.0.113.10 [1] " + kDash +
                                                             " Hop #2 203.0.113.2 loses 50.0% but the loss does not "
                                                             "carry on to the destination (path loss 0.0%)."});
        }
    }
}

TEST(AlertTracker, OneHistoryLinePerHeldBackEpisode) {
    test::ManualClock clock;
    AlertTracker tracker(clock, clock.mono());
    DownstreamSink sink;
    AlertParams params{1, 1, 1};
    params.confirm_downstream = true;
    // Held, held, below the threshold (the episode ends), held again.
    for (int lost : {30, 30, 0, 30}) {
        tracker.evaluate(downstream_target(lost, 0), params, "ts", sink);
        clock.advance(1);
    }
    EXPECT_TRUE(sink.alarms.empty());
    EXPECT_EQ(sink.history.size(), 2u);
    EXPECT_EQ(tracker.alert_tracker().at({"icmp", "203.0.113.10 [1]", 2, {}}).held_episodes, 2u);
}

} // namespace
} // namespace corvane
