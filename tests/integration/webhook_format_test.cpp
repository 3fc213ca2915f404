// The webhook formats on the wire, against a real HTTP server on 127.0.0.1: the exact bytes of an
// alert and of its resolution in each format (tests/fixtures/webhook/), and a session that posts
// in the chosen format, then says when the problem is over.
#include "core/session/monitor_session.h"
#include "core/notify/notify_format.h"
#include "core/notify/webhook_post.h"

#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"
#include "support/posix/http_receiver.h"
#include "support/posix/smtp_receiver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::HttpReceiver;
using test::wait_until;

// Builds one fixed alert and its resolution, posts both in each format to a local HTTP server and
// compares the received bytes with stored fixtures, then drives whole sessions to check what they
// send and when. Both messages come from the same target, so they describe one path and one hop.
// In the session tests the wall clock moves only when told to and the test calls tick() itself,
// while a recorder collects history and status lines. Posts and mails arrive on their own time, so
// a test waits for the expected count before it reads one.
ProbeStats stats(std::int64_t sent, double loss, std::optional<Num> avg, std::optional<double> p95,
                 std::optional<Num> jitter) {
    ProbeStats s;
    s.win_sent = sent;
    s.win_loss = loss;
    s.avg_rtt = avg;
    s.p95_rtt = p95;
    s.jitter = jitter;
    return s;
}

// A target whose names carry quotes, a backquote, <, & and a line break.
TargetView golden_target() {
    TargetView tw;
    tw.key = "pbx \"main\" <edge> & `core` [1]";
    tw.running = true;
    // Hop 2 has no host name and the other two do, so the fixtures cover both cases.
    tw.hops = {HopInfo{1, "192.0.2.1", "gw.example"}, HopInfo{2, "198.51.100.2", ""},
               HopInfo{3, "203.0.113.10", "pbx.example"}};
    // Only hop 2 gets this owner record; hops 1 and 3 pass nullptr, so a hop without one is
    // formatted too.
    auto org = std::make_shared<const WhoisInfo>(WhoisInfo{"64500", "Transit & Co <core>\nLtd", ""});
    // Averages and jitters mix integer and fractional Num values, such as 21 beside 12.5, so the
    // fixtures pin down how each kind is written.
    tw.monitors = {
        HopView{tw.hops[0], stats(60, 0.0, Num(std::int64_t{1}), 1.0, Num(std::int64_t{0})), nullptr},
        HopView{tw.hops[1], stats(60, 1.7, Num(12.5), 20.0, Num(3.1)), org},
        HopView{tw.hops[2], stats(60, 47.5, Num(std::int64_t{21}), 30.5, Num(4.2)), nullptr}};
    tw.alert_hop_num = 3;
    return tw;
}

// A fixed instant instead of the current time, so the messages built from it are the same in every
// run. The resolution is placed 724 s later.
const double kAlertTime = 1'765'900'000.0;

// The alert line and the notification are built from the same hop, monitors[2], so the number 3 in
// alert_hop_num, the address and the 47.5 % loss agree.
NotifyMessage golden_alert() {
    const TargetView tw = golden_target();
    return icmp_alert_notification(tw, tw.monitors[2], icmp_alert_line(tw.key, tw.monitors[2]), kAlertTime);
}

// Hop 3 now has clean statistics, so the 47.5 % can only come from the episode's worst value and
// not from the current window. The episode starts at kAlertTime and ends 724 s later, which is 12
// min 04 s.
NotifyMessage golden_resolved() {
    TargetView tw = golden_target();
    tw.monitors[2].stats = stats(60, 0.0, Num(std::int64_t{20}), 22.0, Num(1.5));
    Episode e;
    e.start = kAlertTime;
    e.worst = 47.5;
    return resolved_notification(icmp_alert_notification(tw, tw.monitors[2], "", kAlertTime + 724),
                                 "[ICMP ALERT] " + tw.key + " \u2014 Hop #3 203.0.113.10", e,
                                 kAlertTime + 724);
}

TEST(WebhookFormat, ExactBytesOfEachFormatOnTheWire) {
    // One receiver serves all eight posts, four formats with two messages each, so its request
    // list keeps growing and `sent` holds the count to expect.
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    struct Case {
        WebhookFormat format;
        const char* name;
    } cases[] = {{WebhookFormat::slack, "slack"},
                 {WebhookFormat::teams, "teams"},
                 {WebhookFormat::discord, "discord"},
                 {WebhookFormat::json, "json"}};
    std::size_t sent = 0;
    for (const auto& c : cases) {
        for (const auto& [kind, message] :
             {std::pair{"alert", golden_alert()}, std::pair{"resolved", golden_resolved()}}) {
            const std::string file = std::string("webhook/") + c.name + "_" + kind + ".json";
            SCOPED_TRACE(file);
            EXPECT_FALSE(post_webhook_body(rx.url(), "", notify_body(c.format, message)));
            ++sent;
            // Waiting for exactly `sent` requests makes back() the post just made and not the one
            // before it.
            ASSERT_TRUE(wait_until([&] { return rx.requests().size() == sent; }));
            const std::string got = rx.requests().back().body;
            // With CORVANE_WRITE_GOLDEN naming a directory, the received bytes are also written
            // under it. Its webhook subdirectory must already exist, since ofstream creates none.
            // The comparison below still runs against the stored fixture.
            if (const char* dir = std::getenv("CORVANE_WRITE_GOLDEN"))
                std::ofstream(std::string(dir) + "/" + file, std::ios::binary) << got;
            EXPECT_EQ(got, test::fixture(file));
        }
    }
    // Slack's alert is the body every alert has always had.
    const TargetView tw = golden_target();
    // Request 0 is Slack's alert because slack is the first case and "alert" the first kind;
    // another order in either loop would break this check.
    EXPECT_EQ(rx.requests()[0].body,
              webhook_body(icmp_alert_message(tw, icmp_alert_line(tw.key, tw.monitors[2]))));
}

// Wall time that stands still until set() is called. The value is atomic, so another thread may
// call now() while the test moves the clock.
class FixedClock : public WallClock {
public:
    explicit FixedClock(double epoch_seconds) : t_(epoch_seconds) {}
    WallTime now() const override {
        return WallTime(
            std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(t_.load())));
    }
    void set(double s) { t_ = s; }

private:
    std::atomic<double> t_;
};

// Keeps what the session reports. `entries` has no lock and is read directly by the test, so
// history entries must arrive on the thread that calls tick(); status lines are locked.
class Recorder : public SessionObserver {
public:
    std::vector<std::string> entries;
    // Status lines may come from the sender's thread.
    void status(const std::string& t) override {
        std::lock_guard<std::mutex> g(mutex_);
        statuses_.push_back(t);
    }
    // Returns a copy taken under the lock, so the caller can compare it while new lines still
    // arrive.
    std::vector<std::string> statuses() const {
        std::lock_guard<std::mutex> g(mutex_);
        return statuses_;
    }
    void history_appended(const std::string&, const AnalysisEntry& e) override { entries.push_back(e.text); }
    void start_alarm(const std::string&) override {}
    // Marks the running test as failed but lets it go on.
    void tick_failed(const std::string& e) override { ADD_FAILURE() << e; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> statuses_; // guarded by mutex_
};

// A file that cannot be opened gives an empty string, so a search in it fails as an expectation.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Hop 3 loses every ping until the test lets it answer; an alert in Teams' form and by e-mail,
// then, after K clean ticks, one resolution with its history line, its CSV row, its timeline mark
// and its e-mail.
TEST(WebhookFormat, SessionPostsTheChosenFormatAndTheResolution) {
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    test::SmtpReceiver smtp;
    ASSERT_TRUE(smtp.ok());
    // The process id keeps test runs side by side apart; remove_all clears what an earlier process
    // with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("corvane_format_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::atomic<bool> lossy{true};
    // Stands in for both commands: tracert gives the three-hop route, anything else is a ping told
    // apart by its last argument, the address. `lossy` is captured by reference and declared
    // before the session, so it outlives every probe.
    auto runner = std::make_shared<test::FakeRunner>([&lossy](const Argv& argv) {
        if (argv[0] == "tracert")
            return CommandResult{0, "  1  <1 ms  192.0.2.1\n  2  1 ms  198.51.100.2\n  3  *  203.0.113.10\n"};
        if (argv.back() == "203.0.113.10" && lossy)
            return CommandResult{1, "Request timed out.\n"};
        return CommandResult{0, "Reply from " + argv.back() + ": bytes=32 time=3ms TTL=60\n"};
    });
    AppSettings settings;
    settings.csv_log_path = (dir / "corvane_log.csv").string();
    settings.webhook_url = rx.url();
    settings.webhook_format = "teams";
    settings.smtp_server = "127.0.0.1";
    settings.smtp_port = std::to_string(smtp.port());
    settings.smtp_security = "none";
    settings.mail_from = "corvane@example.org";
    settings.mail_to = "noc@example.org";
    FixedClock clock(1734221234.25);
    Recorder observer;
    SessionDeps deps;
    deps.runner = runner;
    // The fake replies are worded like Windows ping and tracert, so the dialect is fixed here
    // instead of following the host system.
    deps.dialect = &windows_dialect();
    deps.clock = &clock;
    deps.whois_lookup = nullptr;
    MonitorSession s(observer, settings, deps);
    s._ensure_csv();
    const std::string key = s.add_target("203.0.113.10");
    auto tw = s.find(key);
    tw->discover();
    tw->alert_hop_num = 3;
    // With only five probes in the window, five fresh replies are enough to push out all the lost
    // ones and bring the loss from 100 % to 0.
    tw->window = 5;
    tw->interval = 0.2;
    // One bad evaluation raises the alert and two clean ones end it. The cooldown is larger than
    // the 724 by which the clock moves below.
    s.hystN = 1;
    s.hystK = 2;
    s.cooldown = 3600;
    tw->start();

    auto hop3 = [&] { return tw->monitors[2]->stats(); };
    // The window must be full of lost probes before the first tick, so that the evaluation sees
    // the loss.
    ASSERT_TRUE(wait_until([&] { return hop3().win_sent >= 5; }));
    // Two lossy ticks but one post: an alert that is already on is not sent again.
    s.tick();
    s.tick();
    ASSERT_TRUE(wait_until([&] { return rx.requests().size() == 1; }, std::chrono::seconds(90)));
    const auto alert = nlohmann::json::parse(rx.requests()[0].body);
    EXPECT_EQ(alert["type"], "message");
    const auto& card = alert["attachments"][0]["content"];
    EXPECT_EQ(card["body"][0]["text"], "\xF0\x9F\x9A\xA8 Corvane Alert \u2014 " + key);

    lossy = false;
    // Waits until no lost probe is left in the window; a tick before that would still see loss and
    // not count as clean.
    ASSERT_TRUE(
        wait_until([&] { return hop3().win_sent >= 5 && hop3().win_loss == 0.0; }, std::chrono::seconds(30)));
    // Moved before the clean ticks, so the resolution is stamped 724 s after the alert and reads
    // "12 min 04 s".
    clock.set(1734221234.25 + 724);
    s.tick(); // one clean evaluation of K 2: still on
    EXPECT_EQ(rx.requests().size(), 1u);
    s.tick();
    ASSERT_TRUE(wait_until([&] { return rx.requests().size() == 2; }, std::chrono::seconds(90)));
    // The worst loss is the episode's 100.0 %, although the window shows 0 by now.
    const std::string line = "Resolved: [ICMP ALERT] " + key +
                             " \u2014 Hop #3 203.0.113.10 after 12 min 04 s "
                             "(worst loss 100.0 %)";
    const auto resolved = nlohmann::json::parse(rx.requests()[1].body);
    EXPECT_EQ(resolved["attachments"][0]["content"]["body"][0]["text"],
              "\xE2\x9C\x85 Corvane Resolved \u2014 " + key);
    EXPECT_EQ(resolved["attachments"][0]["content"]["body"][1]["text"], line);
    EXPECT_EQ(observer.entries.back(), line);
    EXPECT_NE(read_file(settings.csv_log_path).find(",analysis,Resolved: [ICMP ALERT] "), std::string::npos);
    // The range is wide enough for both marks: first the alert, then the resolution with its flag
    // true. Marks hold whole seconds, so 1734221234.25 + 724 becomes 1734221958.
    const auto marks = s.sample_history().alerts(key, 0, 2'000'000'000);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[1], (AlertMark{1734221234 + 724, "203.0.113.10", true}));

    // Mail travels apart from the webhook, so the second post having arrived says nothing about
    // the second mail.
    ASSERT_TRUE(wait_until([&] { return smtp.messages().size() == 2; }, std::chrono::seconds(90)));
    EXPECT_EQ(smtp.messages()[0].subject, "[Corvane] Corvane Alert \u2014 " + key);
    EXPECT_EQ(smtp.messages()[1].subject, "[Corvane] Corvane Resolved \u2014 " + key);
    EXPECT_EQ(smtp.messages()[1].body, "Corvane Resolved \u2014 " + key + "\n" + line);
    EXPECT_EQ(smtp.messages()[1].rcpt_tos, std::vector<std::string>{"noc@example.org"});

    // Clean from now on: no second resolution.
    for (int i = 0; i < 5; ++i)
        s.tick();
    EXPECT_EQ(rx.requests().size(), 2u);
    EXPECT_EQ(smtp.messages().size(), 2u);
    // An empty list means that no sender reported a failure during the whole run.
    EXPECT_EQ(observer.statuses(), std::vector<std::string>{});
    tw->stop();
    fs::remove_all(dir);
}

// A followed route change goes out only with notify_route_change on: the change line and the old
// and the new path as tables, in the chosen format (Slack here), besides its history entry.
TEST(WebhookFormat, RouteChangeIsPostedOnlyWhenAskedFor) {
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    const fs::path dir = fs::temp_directory_path() / ("corvane_route_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    AppSettings settings;
    settings.csv_log_path = (dir / "corvane_log.csv").string();
    // webhook_format is left at its default, which is what makes the expected text below Slack's.
    settings.webhook_url = rx.url();
    FixedClock clock(1734221234.25);
    Recorder observer;
    SessionDeps deps;
    // Every command fails; no probe result is needed because the paths are handed in directly.
    deps.runner = std::make_shared<test::FakeRunner>([](const Argv&) { return CommandResult{1, ""}; });
    deps.dialect = &windows_dialect();
    deps.clock = &clock;
    deps.whois_lookup = nullptr;
    const std::vector<HopInfo> old_path{HopInfo{1, "192.0.2.1", ""}, HopInfo{2, "198.51.100.2", ""},
                                        HopInfo{3, "203.0.113.10", ""}};
    const std::vector<HopInfo> new_path{HopInfo{1, "192.0.2.1", ""}, HopInfo{2, "198.51.100.6", ""},
                                        HopInfo{3, "203.0.113.10", ""}};
    const PathDiff diff = diff_paths(old_path, new_path, 3);
    ASSERT_TRUE(diff.changed);
    std::string key;
    // Both sessions post to the same receiver, so anything sent in the "off" pass would show up as
    // an extra request. Each session ends with its pass, so the "on" post must still get out while
    // its session closes.
    for (const char* on : {"off", "on"}) {
        settings.notify_route_change = on;
        MonitorSession s(observer, settings, deps);
        key = s.add_target("203.0.113.10");
        s._note_route_change(key, old_path, diff);
        // Checked in both passes: the setting governs the post and not the history entry.
        EXPECT_EQ(s.history(key).back().text, diff.text);
    }
    ASSERT_TRUE(wait_until([&] { return rx.requests().size() == 1; }, std::chrono::seconds(30)));
    const std::string text = nlohmann::json::parse(rx.requests()[0].body)["text"];
    // The address column is padded to 15 characters, the length of the longest dotted IPv4
    // address, so the rows carry trailing blanks that belong to the expected text.
    const std::string old_table = "hop  ip             \n---  ---            \n1    192.0.2.1      \n"
                                  "2    198.51.100.2   \n3    203.0.113.10   \n";
    const std::string new_table = "hop  ip             \n---  ---            \n1    192.0.2.1      \n"
                                  "2    198.51.100.6   \n3    203.0.113.10   \n";
    EXPECT_EQ(text, ":twisted_rightwards_arrows: *Corvane Route Change* \u2014 " + key + "\n" + diff.text +
                        "\n_Old path:_\n```\n" + old_table + "```\n_New path:_\n```\n" + new_table + "```");
    EXPECT_EQ(rx.requests().size(), 1u);
    fs::remove_all(dir);
}

} // namespace
} // namespace corvane
