// Alert episodes through the alert pass with a clock the test drives: the first firing opens one,
// reminders follow every M minutes after the last message, K clean evaluations in a row end it with
// one "Resolved" (history line, message, timeline mark), and nothing more after that.
#include "core/analysis/alert_tracker.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::loss_stats;

struct Event {
    std::string what; // "alarm", "history", "notify <kind>", "resolved mark"
    std::string text;
};

class EpisodeSink : public AlertSink {
public:
    std::vector<Event> events;
    std::vector<NotifyMessage> messages;

    void start_alarm(const std::string& line) override { events.push_back({"alarm", line}); }
    void append_history(const std::string&, const std::string& line) override {
        events.push_back({"history", line});
    }
    void post_webhook(const std::string&) override { ADD_FAILURE() << "messages go through notify"; }
    void notify(const NotifyMessage& m) override {
        events.push_back({std::string("notify ") + notify_kind_name(m.kind), m.line});
        messages.push_back(m);
    }
    void queue_row(CsvRow) override {}
    void message_failed(const std::string& error) override { ADD_FAILURE() << "notify threw: " << error; }
    void mark_resolved(const std::string& key, const std::string& series) override {
        events.push_back({"resolved mark", key + " " + series});
    }
    std::vector<Event> take() { return std::exchange(events, {}); }
};

TargetView target(const ProbeStats& hop3) {
    TargetView tw;
    tw.key = "198.51.100.7 [1]";
    tw.running = true;
    tw.hops = {HopInfo{3, "198.51.100.3", "edge"}};
    tw.monitors = {HopView{tw.hops[0], hop3, nullptr}};
    tw.alert_hop_num = 3;
    return tw;
}

class AlertEpisode : public ::testing::Test {
protected:
    test::ManualClock clock{1'700'000'000.0};
    AlertTracker tracker{clock, clock.mono()};
    EpisodeSink sink;
    AlertParams params = [] {
        AlertParams p{3, 5, 3600.0};
        p.reminder_s = 300.0;
        return p;
    }();

    // One evaluation a second with the given loss (out of 40 samples).
    void tick(int lost) {
        clock.advance(1.0);
        tracker.evaluate(target(loss_stats(lost, 40)), params, "ts", sink);
    }
};

TEST_F(AlertEpisode, RemindersWhileItLastsThenOneResolution) {
    const double start = 1'700'000'005.0;
    for (int lost : {8, 19, 12, 8, 40}) // 20 %, 47.5 %, 30 %, 20 %, 100 % of 40
        tick(lost);
    // Fired at the fifth: alarm, history, message, nothing of the episode yet.
    auto ev = sink.take();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].what, "notify alert");

    // Still breaching. The cooldown holds refirings back; a reminder at 5 and at 10 minutes.
    std::vector<double> reminders;
    while (clock.now() < WallTime(std::chrono::seconds(1'700'000'005 + 660))) {
        tick(19);
        for (const Event& e : sink.take()) {
            if (e.what == "notify reminder")
                reminders.push_back(epoch_seconds(clock.now()) - start);
            else
                EXPECT_EQ(e.what, "history") << e.text;
        }
    }
    EXPECT_EQ(reminders, (std::vector<double>{300.0, 600.0}));
    ASSERT_GE(sink.messages.size(), 3u);
    const NotifyMessage& r = sink.messages.back();
    EXPECT_EQ(r.title, "Corvane Reminder");
    EXPECT_EQ(
        r.line,
        "Reminder: [ICMP ALERT] 198.51.100.7 [1] \u2014 Hop #3 198.51.100.3 edge \u2014 Loss 47.5%  Avg 10  "
        "p95 10.0  jitter 0 (for 10 min 00 s)");
    EXPECT_EQ(r.tables.size(), 1u);

    // Four clean ticks are not enough with K 5; the fifth ends the episode.
    for (int i = 0; i < 4; ++i)
        tick(0);
    EXPECT_TRUE(sink.take().empty());
    tick(0);
    ev = sink.take();
    const std::string resolved =
        "Resolved: [ICMP ALERT] 198.51.100.7 [1] \u2014 Hop #3 198.51.100.3 after 11 min 05 s "
        "(worst loss 100.0 %)";
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].what, "history");
    EXPECT_EQ(ev[0].text, resolved);
    EXPECT_EQ(ev[1].what, "notify resolved");
    EXPECT_EQ(ev[1].text, resolved);
    EXPECT_EQ(ev[2].what, "resolved mark");
    EXPECT_EQ(ev[2].text, "198.51.100.7 [1] 198.51.100.3");
    EXPECT_EQ(sink.messages.back().title, "Corvane Resolved");
    EXPECT_TRUE(sink.messages.back().tables.empty());

    // Clean from now on: no second resolution, no reminder.
    for (int i = 0; i < 700; ++i)
        tick(0);
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(AlertEpisode, WorstValueAndSettingsThatSilenceMessages) {
    params.reminder_s = 0.0;
    params.notify_resolved = false;
    // 47.5 % before the firing counts for the worst: the firing comes at the fifth, at 30 %.
    for (int lost : {19, 19, 19, 8, 12})
        tick(lost);
    ASSERT_EQ(sink.take().size(), 3u);
    for (int i = 0; i < 2000; ++i)
        tick(i < 600 ? 12 : 0); // 30 % for ten minutes: no reminder when they are off
    auto ev = sink.take();
    ASSERT_EQ(ev.size(), 2u) << ev[0].text;
    // No message for the end when they are off; its history line and mark stand.
    EXPECT_EQ(ev[0].what, "history");
    EXPECT_NE(ev[0].text.find("(worst loss 47.5 %)"), std::string::npos) << ev[0].text;
    EXPECT_EQ(ev[1].what, "resolved mark");
}

TEST_F(AlertEpisode, ARefiringIsPartOfTheSameEpisode) {
    params.cooldown = 120.0;
    for (int i = 0; i < 400; ++i)
        tick(40);
    for (int i = 0; i < 5; ++i)
        tick(0);
    int alerts = 0, reminders = 0, resolved = 0;
    for (const Event& e : sink.take()) {
        alerts += e.what == "notify alert";
        reminders += e.what == "notify reminder";
        resolved += e.what == "notify resolved";
    }
    // Fired at 5, 125, 245, 365 s; a reminder is never due within 300 s of the last message.
    EXPECT_EQ(alerts, 4);
    EXPECT_EQ(reminders, 0);
    EXPECT_EQ(resolved, 1);
    EXPECT_NE(sink.messages.back().line.find("after 6 min 40 s"), std::string::npos)
        << sink.messages.back().line;
}

} // namespace
} // namespace corvane
