#include "core/session/monitor_session.h"
#include "support/common/analysis_support.h"
#include "support/common/fake_runner.h"
#include "core/session/tick_pool.h"
#include "support/common/session_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace corvane {
namespace {

using test::lossy_path;
using test::read_file;
using test::SessionTest;
using test::wait_until;
namespace fs = std::filesystem;

TEST_F(SessionTest, KeysFollowTheTypedTextAndNeverRepeat) {
    auto s = make(lossy_path());
    EXPECT_EQ(s->add_target(" 10.0.0.10 "), "10.0.0.10 [1]");
    EXPECT_EQ(s->add_target("10.0.0.1"), "10.0.0.1 [2]");
    EXPECT_EQ(s->add_target("10.0.0.10"), "10.0.0.10 [2]");
    EXPECT_EQ(s->add_target("   "), "");
    s->remove_target("10.0.0.10 [1]");
    // Counting gives 10.0.0.10 [2] again, which is taken: the next free number is used.
    EXPECT_EQ(s->add_target("10.0.0.10"), "10.0.0.10 [3]");
    ASSERT_EQ(s->targets().size(), 3u);
    EXPECT_EQ(s->targets()[0].first, "10.0.0.1 [2]");
}

// The one start path: what each front end hands over is stored in order, the checks fail with a
// value, and the alert hop follows the rule given.
TEST_F(SessionTest, StartTargetStoresInOrderAndNamesWhatFailed) {
    settings.alert_p95_ms = "150";
    settings.alert_mos = "3.6";
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = s->find(key);

    EXPECT_EQ(s->start_target("nothing [1]", {}).failed, StartFailure::unknown_target);

    // An entry that could not be read: those before it are stored, nothing else happens.
    StartParams bad;
    bad.threshold = 25.0;
    bad.window = 2; // at least 5
    bad.interval = 0.1; // at least 0.2
    bad.hyst_n = 0;   // at least 1
    bad.unreadable = true;
    bad.alert_hop_if_unset = 2;
    EXPECT_EQ(s->start_target(key, bad).failed, StartFailure::unreadable);
    EXPECT_EQ(tw->alert_threshold, 25.0);
    EXPECT_EQ(tw->window, 5);
    EXPECT_EQ(tw->interval, 0.2);
    EXPECT_EQ(s->hystN, 1);
    EXPECT_EQ(s->hystK, DEFAULT_HYST_K);
    EXPECT_FALSE(tw->alert_hop_num);
    EXPECT_FALSE(tw->alert_p95_ms);

    // No path yet: the alert hop of the box and the limits of the settings are kept all the same.
    StartParams p;
    p.hyst_n = 4;
    p.hyst_k = 2; // at least N
    p.alert_hop_if_unset = 2;
    p.alert_jitter_ms = 30.0;
    EXPECT_EQ(s->start_target(key, p).failed, StartFailure::no_path);
    EXPECT_EQ(s->hystK, 4);
    EXPECT_EQ(tw->alert_hop_num, 2);
    EXPECT_EQ(tw->alert_p95_ms, 150.0);
    EXPECT_EQ(tw->alert_jitter_ms, 30.0);
    EXPECT_EQ(tw->alert_mos, 3.6);
    EXPECT_FALSE(tw->running);

    ASSERT_EQ(tw->discover().size(), 3u);
    struct Case {
        AlertHopRule rule;
        std::optional<int> hop;
        StartFailure failed;
        int alert_hop; // after the start
    } cases[] = {
        {AlertHopRule::exact, 7, StartFailure::alert_hop_not_on_path, 2},
        {AlertHopRule::last, {}, StartFailure::none, 3},
        {AlertHopRule::exact, 1, StartFailure::none, 1},
        {AlertHopRule::keep, {}, StartFailure::none, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rule));
        StartParams q;
        q.alert_hop_rule = c.rule;
        q.alert_hop = c.hop;
        bool before = false;
        q.before_start = [&](const StartResult& r) {
            before = true;
            EXPECT_FALSE(tw->running) << "called after the start";
            EXPECT_TRUE(r.fallback.empty());
        };
        const StartResult r = s->start_target(key, q);
        EXPECT_EQ(r.failed, c.failed);
        EXPECT_EQ(r.first_hop, 1);
        EXPECT_EQ(r.last_hop, 3);
        EXPECT_EQ(*tw->alert_hop_num, c.alert_hop);
        EXPECT_EQ(before, c.failed == StartFailure::none);
        EXPECT_EQ(r.running, c.failed == StartFailure::none);
        EXPECT_EQ(tw->running, r.running);
        tw->stop();
    }
}

// The network, the history, the route warning and the SIP entries of a start from the window.
TEST_F(SessionTest, StartTargetTakesTheWindowsEntries) {
    settings.voice_local_ip = "127.0.0.1";
    settings.voice_gateway = "127.0.0.2";
    settings.voice_interface = "lo";
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = s->find(key);
    ASSERT_EQ(tw->discover().size(), 3u);
    s->_append_analysis_event(key, "an earlier entry");
    ASSERT_EQ(s->history(key).size(), 1u);
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin);
        StartParams p;
        p.network = "Voice";
        p.clear_history = true;
        p.is_admin = [admin] { return admin; };
        p.sip = SipEntries{true, "192.0.2.5", {5060, 5061}, "TCP"};
        const StartResult r = s->start_target(key, p);
        ASSERT_TRUE(r);
        EXPECT_TRUE(s->history(key).empty());
        EXPECT_EQ(tw->network_choice, "Voice");
        EXPECT_EQ(r.route_warning, admin ? "" : "Routes may not be added (not admin). Probing will still run.");
        EXPECT_TRUE(tw->sip_enabled);
        EXPECT_EQ(tw->sip_server_ip, "192.0.2.5");
        EXPECT_EQ(tw->sip_ports, (std::vector<int>{5060, 5061}));
        EXPECT_EQ(tw->sip_proto, "TCP");
        tw->stop();
    }
    // A protocol that is not one of the three leaves the watch's.
    StartParams p;
    p.sip = SipEntries{false, "", {}, "SCTP"};
    ASSERT_TRUE(s->start_target(key, p));
    EXPECT_EQ(tw->sip_proto, "TCP");
    EXPECT_FALSE(tw->sip_enabled);
    tw->stop();
}

// Discovery runs on a thread of its own and hands its outcome over there, with the network the
// watch had when it was asked.
TEST_F(SessionTest, DiscoverAsyncHandsTheOutcomeToItsCaller) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    std::mutex mutex;
    std::optional<TargetDiscovery> got;
    s->discover_async(key, [&](TargetDiscovery d) {
        std::lock_guard<std::mutex> g(mutex);
        got = std::move(d);
    });
    s->discover_async("nothing [1]", [&](TargetDiscovery) { ADD_FAILURE() << "an unknown key was discovered"; });
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(mutex);
        return got.has_value();
    }));
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_EQ(got->key, key);
    EXPECT_EQ(got->watch, s->find(key));
    EXPECT_EQ(got->hops.size(), 3u);
    EXPECT_FALSE(got->error);
    EXPECT_EQ(s->find(key)->hops()->size(), 3u);
}

TEST_F(SessionTest, HistoryRecordsChangesOnceAndLogsThem) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    s->tick();
    s->tick();
    ASSERT_EQ(observer.entries.size(), 1u);
    EXPECT_EQ(observer.entries[0], std::make_pair(key, std::string("No path discovered yet.")));
    EXPECT_EQ(s->history(key).size(), 1u);
    const std::string log = read_file(settings.csv_log_path);
    EXPECT_EQ(log.find("timestamp,type,target,hop_or_port"), 0u);
    EXPECT_NE(log.find(",analysis,203.0.113.10 [1],,,,,,,,,,,,,analysis,No path discovered yet.\r\n"),
              std::string::npos);
    s->_clear_analysis_log(key);
    EXPECT_TRUE(s->history(key).empty());
}

TEST_F(SessionTest, TablesBeforeAndAfterStart) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = s->find(key);
    ASSERT_EQ(tw->discover().size(), 3u);
    auto rows = s->hop_rows(*tw);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "192.0.2.1", "", "N/A", "N/A", "", "", "", "", "", ""}));
    tw->window = 5;
    tw->interval = 0.2;
    tw->start();
    // Each hop's own round and the AS record: the rows are read only once all three are there.
    for (const auto& m : tw->monitors)
        ASSERT_TRUE(wait_until([&] { return m->stats().win_sent >= 1; }));
    ASSERT_TRUE(wait_until([&] { return tw->monitors[2]->whois() != nullptr; }));
    rows = s->hop_rows(*tw);
    EXPECT_EQ(rows[2][3], "64500");
    EXPECT_EQ(rows[2][4], "Example Net");
    EXPECT_EQ(rows[2][5], "100.0");
    EXPECT_EQ(rows[2][6], ""); // no time without a reply
    EXPECT_EQ(rows[0][6], "3");
    tw->stop();
}

TEST_F(SessionTest, AlertFiresAlarmHistoryAndRowInOrder) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = start_alerting(*s, key);
    ASSERT_TRUE(wait_until([&] { return tw->monitors[2]->stats().win_sent >= 5; }));
    s->tick();
    ASSERT_EQ(observer.alarms.size(), 1u);
    EXPECT_EQ(observer.alarms[0].rfind("[ICMP ALERT] 203.0.113.10 [1] \xE2\x80\x94 Hop #3 203.0.113.10  \xE2\x80\x94 Loss 100.0%"
                                       "  Avg None  p95 None  jitter None", 0),
              0u);
    ASSERT_GE(observer.entries.size(), 2u);
    EXPECT_EQ(observer.entries.back().second, observer.alarms[0]); // the alert line after the analysis
    // Within the cooldown nothing fires again; after it, at once.
    s->tick();
    EXPECT_EQ(observer.alarms.size(), 1u);
    clock.advance(5); // the cooldown
    s->tick();
    EXPECT_EQ(observer.alarms.size(), 2u);
    const std::string log = read_file(settings.csv_log_path);
    EXPECT_NE(log.find(",icmp,203.0.113.10 [1],3,203.0.113.10,ICMP-ALERT,,,,100.0,,,,"), std::string::npos);
    EXPECT_NE(log.find(",alert,ICMP alert\r\n"), std::string::npos);
    // Both alerts are on the timeline of the alert hop, at the session clock's moments.
    EXPECT_EQ(s->sample_history().alerts(key, 0, 2'000'000'000),
              (std::vector<AlertMark>{{1734221234, "203.0.113.10"}, {1734221239, "203.0.113.10"}}));
    tw->stop();
}

// Enough targets that their readings are shared out over the tick's helpers: every alert still
// fires in the tick it is due in, and the alarms, the history entries and the log rows come in
// the targets' order, as from one thread.
TEST_F(SessionTest, ReadingsSharedOutKeepTheTargetsOrderAndTheTickOfEveryAlert) {
    tick_helpers = 3;
    // One hop each, which never answers: as few monitor threads as the targets (Wine starts many
    // threads slowly).
    auto s = make(std::make_shared<test::FakeRunner>([](const Argv& argv) {
        if (argv[0] == "tracert")
            return CommandResult{0, "  1  *  203.0.113.10\n"};
        return CommandResult{1, "Request timed out.\n"};
    }));
    s->hystN = 1;
    s->hystK = 1;
    s->cooldown = 5;
    constexpr std::size_t TARGETS = TickPool::SHARED_FROM + 8;
    std::vector<std::string> keys;
    std::vector<std::shared_ptr<TargetWatch>> watches;
    for (std::size_t i = 0; i < TARGETS; ++i) {
        keys.push_back(s->add_target("203.0.113.10"));
        auto tw = s->find(keys.back());
        tw->discover();
        tw->alert_hop_num = 1;
        tw->window = 5;
        tw->interval = 0.2;
        tw->start();
        watches.push_back(tw);
    }
    for (const auto& tw : watches) {
        const auto filled = [&] { return tw->monitors[0]->stats().win_sent >= 5; };
        // Under Wine a monitor's thread now and then never gets going (its start overlapping
        // another thread's end): that target starts once more.
        if (!wait_until(filled, std::chrono::seconds(10))) {
            tw->stop();
            tw->start();
        }
        ASSERT_TRUE(wait_until(filled));
    }
    const auto order_of = [&](const std::string& key) {
        return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
    };
    const auto check_tick = [&](std::size_t alarms_before, std::size_t entries_before, const std::string& log_before) {
        ASSERT_EQ(observer.alarms.size(), alarms_before + TARGETS);
        for (std::size_t i = 0; i < TARGETS; ++i)
            EXPECT_EQ(observer.alarms[alarms_before + i].rfind("[ICMP ALERT] " + keys[i] + " \xE2\x80\x94", 0), 0u)
                << i;
        std::size_t last = 0;
        for (std::size_t e = entries_before; e < observer.entries.size(); ++e) {
            const std::size_t at = order_of(observer.entries[e].first);
            ASSERT_LT(at, TARGETS);
            EXPECT_GE(at, last) << observer.entries[e].second;
            last = at;
        }
        // This tick's rows: each target's after the one's before it.
        const std::string rows = read_file(settings.csv_log_path).substr(log_before.size());
        std::size_t after = 0;
        for (const std::string& key : keys) {
            const std::string id = ",icmp," + key + ",";
            const auto first = rows.find(id);
            ASSERT_NE(first, std::string::npos) << key;
            EXPECT_GE(first, after) << key;
            after = rows.rfind(id);
        }
    };
    clock.set(1734221280.5); // a minute boundary: the summaries are due in the same tick
    s->tick();
    check_tick(0, 0, "");
    // Within the cooldown nothing fires; after it, every alert again in the same tick.
    std::size_t entries = observer.entries.size();
    std::string log = read_file(settings.csv_log_path);
    s->tick();
    EXPECT_EQ(observer.alarms.size(), TARGETS);
    clock.advance(5);
    entries = observer.entries.size();
    log = read_file(settings.csv_log_path);
    s->tick();
    check_tick(TARGETS, entries, log);
    // Every monitor told first, so that they all wind down together.
    for (const auto& tw : watches)
        for (const auto& m : tw->monitors)
            m->running = false;
    for (const auto& tw : watches)
        tw->stop();
}

// Rows lost while the log cannot be written are told in one status line once it can again.
TEST_F(SessionTest, RowsLostWhileTheLogFailsAreToldOnceItWorks) {
    auto s = make(lossy_path());
    std::ofstream(dir / "blocker") << "a file where the log's folder should be";
    AppSettings moved = s->settings_copy();
    moved.csv_log_path = (dir / "blocker" / "log.csv").string();
    s->set_settings(moved, MonitorSession::SettingsScope::record_and_copy);
    s->add_target("203.0.113.10");
    s->tick(); // its first analysis row is lost, silently
    EXPECT_TRUE(observer.statuses().empty());
    fs::remove(dir / "blocker");
    s->add_target("203.0.113.11");
    s->tick();
    s->tick();
    EXPECT_EQ(observer.statuses(), std::vector<std::string>{"Log write resumed: 1 row was lost"});
    EXPECT_NE(read_file(dir / "blocker" / "log.csv").find("203.0.113.11 [1]"), std::string::npos);
}

// Every round of every monitor reaches the target's series; Stop and Start keep feeding the same
// series, Remove drops them.
TEST_F(SessionTest, SampleHistoryLastsAcrossStopAndStartUntilRemove) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = s->find(key);
    tw->discover();
    tw->window = 5;
    tw->interval = 0.2;
    auto rounds_in = [&](const std::string& ip, bool lost) {
        const int hop = ip == "192.0.2.1" ? 1 : ip == "198.51.100.2" ? 2 : 3; // as lossy_path() traces
        auto series = s->sample_history().find(key, hop, hop_series(ip));
        if (!series)
            return 0;
        const std::int64_t now = epoch_second(clock.now()); // the rounds carry the session clock's time
        int n = 0;
        for (const SecondSlot& slot : series->copy_range(now - 600, now + 2).seconds)
            n += lost ? slot.lost() : slot.rounds() - slot.lost();
        return n;
    };
    tw->start();
    ASSERT_TRUE(wait_until([&] { return tw->monitors[2]->stats().win_sent >= 3; }));
    const auto first_series = s->sample_history().find(key, 3, "203.0.113.10");
    tw->stop();
    const int lost_before = rounds_in("203.0.113.10", true);
    EXPECT_GE(lost_before, 3);
    EXPECT_EQ(rounds_in("203.0.113.10", false), 0); // the last hop never answers
    EXPECT_GE(rounds_in("192.0.2.1", false), 1);

    tw->start();
    ASSERT_TRUE(wait_until([&] { return rounds_in("203.0.113.10", true) >= lost_before + 3; }));
    EXPECT_EQ(s->sample_history().find(key, 3, "203.0.113.10"), first_series);
    tw->stop();

    s->remove_target(key);
    EXPECT_EQ(s->sample_history().find(key, 3, "203.0.113.10"), nullptr);
    EXPECT_EQ(s->sample_history().find(key, 1, "192.0.2.1"), nullptr);
}

TEST_F(SessionTest, SummaryRowsOnTheMinuteAndAFailingPassDropsTheTick) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = s->find(key);
    tw->discover();
    tw->alert_hop_num = 3;
    tw->window = 5;
    tw->interval = 0.2;
    s->hystN = 1;
    s->hystK = 1;
    tw->start();
    ASSERT_TRUE(wait_until([&] { return tw->monitors[2]->stats().win_sent >= 5; }));

    // The alarm fails: that tick ends, and its queued summary rows are not written.
    clock.set(1734221280.5); // a minute boundary
    observer.throw_on_alarm = true;
    s->tick();
    ASSERT_EQ(observer.errors, std::vector<std::string>{"alarm failed"});
    EXPECT_EQ(read_file(settings.csv_log_path).find(",summary,"), std::string::npos);

    // The next tick runs normally: summaries for the three hops, in order.
    observer.throw_on_alarm = false;
    clock.set(1734221340.0);
    s->tick();
    const std::string log = read_file(settings.csv_log_path);
    const auto h1 = log.find(",icmp,203.0.113.10 [1],1,192.0.2.1,ICMP-Auto,");
    const auto h3 = log.find(",icmp,203.0.113.10 [1],3,203.0.113.10,ICMP-Auto,");
    ASSERT_NE(h1, std::string::npos);
    ASSERT_NE(h3, std::string::npos);
    EXPECT_LT(h1, h3);
    tw->stop();
}

// Ticks drift past whole seconds: when no tick falls in a minute's first second, the minute's
// first tick writes the summaries, once.
TEST_F(SessionTest, AMinuteWithoutATickInItsFirstSecondStillGetsItsSummaries) {
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = s->find(key);
    tw->discover();
    tw->window = 5;
    tw->interval = 0.2;
    tw->start();
    const auto summaries = [&] {
        const std::string log = read_file(settings.csv_log_path);
        std::size_t n = 0;
        for (auto at = log.find(",summary,"); at != std::string::npos; at = log.find(",summary,", at + 1))
            ++n;
        return n;
    };
    for (double t : {1734221278.9, 1734221279.95, 1734221281.0, 1734221282.05, 1734221339.5}) {
        clock.set(t);
        s->tick();
    }
    EXPECT_EQ(summaries(), 3u); // one set (three hops) for the minute from ...280, at ...281.0
    clock.set(1734221341.0);
    s->tick();
    EXPECT_EQ(summaries(), 6u);
    tw->stop();
}

// Keeps what every tick published, and counts the rounds of each hop monitor.
class RecordingMetrics : public MetricsSink {
public:
    struct Rounds : RoundSink {
        std::atomic<int> replies{0}, losses{0};
        void add_round(WallTime, const ProbeSample& s) override { ++(s.ok ? replies : losses); }
    };
    std::vector<std::shared_ptr<const MetricsSnapshot>> published;
    std::map<std::pair<std::string, int>, std::shared_ptr<Rounds>> rounds;
    void publish(std::shared_ptr<const MetricsSnapshot> s) override { published.push_back(std::move(s)); }
    std::shared_ptr<RoundSink> hop_round_sink(const std::string& key, const HopInfo& hop) override {
        return rounds[{key, hop.hop}] = std::make_shared<Rounds>();
    }
};

TEST_F(SessionTest, EveryTickPublishesTheTargetsAndTheirAlertCounts) {
    auto s = make(lossy_path());
    auto metrics = std::make_shared<RecordingMetrics>();
    s->set_metrics_sink(metrics);
    const std::string key = s->add_target("203.0.113.10");
    const std::string idle = s->add_target("192.0.2.50");
    auto tw = start_alerting(*s, key);
    ASSERT_TRUE(wait_until([&] { return tw->monitors[2]->stats().win_sent >= 5; }));
    // Every hop monitor hands its rounds to the sink made for its target and hop.
    ASSERT_EQ(metrics->rounds.size(), 3u);
    const auto& hop1 = *metrics->rounds.at(std::make_pair(key, 1));
    const auto& hop3 = *metrics->rounds.at(std::make_pair(key, 3));
    EXPECT_TRUE(wait_until([&] { return hop1.replies > 0; }));
    EXPECT_GE(hop3.losses, 5);
    EXPECT_EQ(hop3.replies, 0);

    auto icmp_alerts = [&](std::size_t tick) {
        std::vector<std::pair<std::string, std::uint64_t>> counts;
        for (const auto& a : metrics->published.at(tick)->alerts)
            counts.emplace_back(a.target + "/" + a.kind, a.fired);
        return counts;
    };
    s->tick();
    ASSERT_EQ(metrics->published.size(), 1u);
    const MetricsSnapshot& first = *metrics->published[0];
    ASSERT_EQ(first.targets.size(), 2u);
    EXPECT_EQ(first.targets[0].key, key);
    EXPECT_EQ(first.targets[0].monitors.size(), 3u);
    EXPECT_EQ(first.targets[0].monitors[2].stats.win_loss, 100.0);
    EXPECT_FALSE(first.targets[1].running);
    EXPECT_EQ(icmp_alerts(0), (std::vector<std::pair<std::string, std::uint64_t>>{{key + "/icmp", 1}, {idle + "/icmp", 0}}));

    // A tick whose alarm fails still publishes; the alert it fired counts.
    clock.advance(5); // the cooldown
    observer.throw_on_alarm = true;
    s->tick();
    ASSERT_EQ(metrics->published.size(), 2u);
    EXPECT_EQ(icmp_alerts(1).front(), std::make_pair(key + "/icmp", std::uint64_t{2}));

    // Stopped and removed targets leave the snapshot with their series.
    tw->stop();
    s->remove_target(idle);
    observer.throw_on_alarm = false;
    s->tick();
    ASSERT_EQ(metrics->published.size(), 3u);
    ASSERT_EQ(metrics->published[2]->targets.size(), 1u);
    EXPECT_TRUE(metrics->published[2]->targets[0].monitors.empty());
    EXPECT_EQ(icmp_alerts(2), (std::vector<std::pair<std::string, std::uint64_t>>{{key + "/icmp", 2}}));
}

} // namespace
} // namespace corvane
