// Reply-time alerts end to end through the session, with the system's runner and stand-ins for
// `traceroute` and `ping` on PATH (this kernel has no netem): a p95 above its limit fires once and
// is resolved when the delay goes away; the loss alert stays quiet.
#include "core/analysis/alert_conditions.h"
#include "core/analysis/alert_tracker.h"
#include "core/session/monitor_session.h"
#include "core/analysis/voice_quality.h"

#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"
#include "support/posix/http_receiver.h"
#include "support/posix/loopback_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::wait_until;

class Recorder : public SessionObserver {
public:
    std::vector<std::string> entries, alarms;
    // Status lines may come from the sender's thread.
    void status(const std::string& t) override {
        std::lock_guard<std::mutex> g(mutex_);
        statuses_.push_back(t);
    }
    std::vector<std::string> statuses() const {
        std::lock_guard<std::mutex> g(mutex_);
        return statuses_;
    }
    void history_appended(const std::string&, const AnalysisEntry& e) override { entries.push_back(e.text); }
    void start_alarm(const std::string& m) override { alarms.push_back(m); }
    void tick_failed(const std::string& e) override { ADD_FAILURE() << e; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> statuses_; // guarded by mutex_
};

void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable)
        chmod(p.c_str(), 0755);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// PATH with the stand-ins first, for the life of the object.
class PathFirst {
public:
    explicit PathFirst(const fs::path& dir) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    ~PathFirst() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// A `traceroute` in `bin` that finds the one-hop path to 127.0.0.1.
void write_trace_standin(const fs::path& bin) {
    write_file(bin / "traceroute",
               "#!/bin/sh\n"
               "echo 'traceroute to 127.0.0.1 (127.0.0.1), 30 hops max, 60 byte packets'\n"
               "echo ' 1  127.0.0.1 (127.0.0.1)  0.050 ms  0.040 ms  0.030 ms'\n",
               true);
}

TEST(AlertConditions, P95AboveItsLimitFiresOnceAndResolvesWhenTheDelayGoes) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path bin = dir.path() / "bin", delay = dir.path() / "delay_ms";
    fs::create_directories(bin);
    write_trace_standin(bin);
    // Answers every ping at once, reporting the reply time the test chose.
    write_file(bin / "ping",
               "#!/bin/sh\n"
               "for a; do ip=$a; done\n"
               "echo \"64 bytes from $ip: icmp_seq=1 ttl=64 time=$(cat '" +
                   delay.string() + "') ms\"\n",
               true);
    write_file(delay, "150.0");
    PathFirst path(bin);

    test::HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    AppSettings settings;
    settings.csv_log_path = dir.file("corvane_log.csv");
    settings.webhook_url = rx.url();
    settings.webhook_format = "json";
    test::ManualClock clock(1734221234.25);
    Recorder observer;
    SessionDeps deps;
    deps.runner = system_runner();
    deps.dialect = &linux_dialect();
    deps.clock = &clock;
    deps.whois_lookup = nullptr;
    MonitorSession s(observer, settings, deps);
    s._ensure_csv();
    const std::string key = s.add_target("127.0.0.1");
    auto tw = s.find(key);
    tw->discover();
    ASSERT_EQ(tw->hops()->size(), 1u);
    tw->alert_hop_num = 1;
    tw->window = 5;
    tw->interval = 0.1;
    tw->alert_p95_ms = 100.0;
    s.hystN = 1;
    s.hystK = 2;
    s.cooldown = 3600;
    tw->start();
    auto hop = [&] { return tw->monitors[0]->stats(); };

    ASSERT_TRUE(
        wait_until([&] { return hop().win_sent >= 5 && hop().p95_rtt == 150.0; }, std::chrono::seconds(30)));
    for (int i = 0; i < 4; ++i) {
        clock.advance(1);
        s.tick();
    }
    ASSERT_EQ(observer.alarms.size(), 1u);
    EXPECT_EQ(observer.alarms[0],
              "[ICMP P95 ALERT] " + key +
                  " \u2014 Hop #1 127.0.0.1  \u2014 p95 150.0 ms (limit 100.0 ms)  Loss 0.0%  "
                  "Avg 150  p95 150.0  jitter 0");

    write_file(delay, "5.0");
    ASSERT_TRUE(
        wait_until([&] { return hop().win_sent >= 5 && hop().p95_rtt == 5.0; }, std::chrono::seconds(30)));
    clock.advance(60);
    for (int i = 0; i < 4; ++i) {
        clock.advance(1);
        s.tick();
    }
    tw->stop();
    ASSERT_TRUE(wait_until([&] { return rx.requests().size() == 2; }, std::chrono::seconds(90)));
    const auto alert = nlohmann::json::parse(rx.requests()[0].body);
    const auto resolved = nlohmann::json::parse(rx.requests()[1].body);
    EXPECT_EQ(alert["kind"], "alert");
    EXPECT_EQ(alert["condition"], "p95");
    EXPECT_EQ(alert["p95_rtt_ms"], 150.0);
    EXPECT_EQ(resolved["kind"], "resolved");
    EXPECT_EQ(resolved["condition"], "p95");
    const std::string line = "Resolved: [ICMP P95 ALERT] " + key +
                             " \u2014 Hop #1 127.0.0.1 after 1 min 04 s (worst p95 150.0 ms)";
    EXPECT_EQ(resolved["text"].get<std::string>().find(line),
              0u + std::string("Corvane Resolved \u2014 ").size() + key.size() + 1)
        << resolved["text"];
    EXPECT_EQ(observer.alarms.size(), 1u) << "one firing; loss never alerted";
    EXPECT_EQ(observer.entries.back(), line);
    const std::string log = read_file(settings.csv_log_path);
    EXPECT_NE(log.find(",icmp," + key + ",1,127.0.0.1,ICMP-P95-ALERT,"), std::string::npos) << log;
    EXPECT_NE(log.find(",alert,ICMP p95 alert\r\n"), std::string::npos);
    EXPECT_EQ(log.find("ICMP-ALERT"), std::string::npos);
    EXPECT_EQ(observer.statuses(), std::vector<std::string>{});
}

// corvane-cli monitor takes the limit from the settings file when the command line gives none (on
// the system engine, whose ping is the stand-in that answers in 150 ms).
TEST(AlertConditions, CliMonitorTakesTheP95LimitFromTheSettings) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path bin = dir.path() / "bin", settings = dir.path() / "site.json", out = dir.path() / "out";
    fs::create_directories(bin);
    write_trace_standin(bin);
    write_file(
        bin / "ping",
        "#!/bin/sh\nfor a; do ip=$a; done\necho \"64 bytes from $ip: icmp_seq=1 ttl=64 time=150.0 ms\"\n",
        true);
    write_file(settings, "{\"alert_p95_ms\": \"100\", \"csv_log_path\": \"" + dir.file("log.csv") + "\"}");
    const std::string path = "PATH=" + bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    const pid_t pid = test::spawn_server({"env", path, CORVANE_CLI_PATH, "monitor", "127.0.0.1", "--window",
                                          "5", "--interval", "0.2", "--hyst", "1/2", "--no-live",
                                          "--engine", "system", "--settings", settings.string()},
                                         out.string());
    ASSERT_GT(pid, 0);
    const bool alerted =
        wait_until([&] { return read_file(out).find("p95 150.0 ms (limit 100.0 ms)") != std::string::npos; },
                   std::chrono::seconds(60));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(alerted) << read_file(out);
}

// The conditions' own lines and rows, and when each is breached.
TEST(AlertConditions, LinesRowsAndBreaches) {
    const auto& all = alert_conditions();
    ASSERT_GE(all.size(), 2u);
    const AlertCondition& p95 = all[0];
    const AlertCondition& jitter = all[1];
    EXPECT_TRUE(condition_breached(p95, 100.5, 100.0));
    EXPECT_FALSE(condition_breached(p95, 100.0, 100.0));
    ProbeStats st = test::window_stats(1, {10, 30, 10, 30});
    EXPECT_EQ(condition_value(jitter, st), 20.0);
    EXPECT_EQ(condition_value(p95, test::window_stats(5, {})), std::nullopt) << "no replies: no p95";
    TargetView tw;
    EXPECT_EQ(condition_limit(p95, tw), std::nullopt) << "off by default";
    tw.alert_jitter_ms = 15.0;
    EXPECT_EQ(condition_limit(jitter, tw), 15.0);
    const HopView m{HopInfo{2, "192.0.2.2", "r2"}, st, nullptr};
    EXPECT_EQ(condition_alert_line(jitter, "t [1]", m, 20.0, 15.0),
              "[ICMP JITTER ALERT] t [1] \u2014 Hop #2 192.0.2.2 r2 \u2014 jitter 20.0 ms (limit 15.0 ms)  "
              "Loss 20.0%  "
              "Avg 20  p95 30.0  jitter 20");
    const CsvRow r = condition_alert_row(jitter, "ts", "t [1]", m);
    EXPECT_EQ(r[5], "ICMP-JITTER-ALERT");
    EXPECT_EQ(r[16], "ICMP jitter alert");
    EXPECT_EQ(r[15], "alert");

    // MOS is breached below its limit; avg 20, jitter 20 and 20 % loss give a MOS of about 2.1.
    ASSERT_EQ(all.size(), 3u);
    const AlertCondition& mos = all[2];
    tw.alert_mos = 3.6;
    EXPECT_EQ(condition_limit(mos, tw), 3.6);
    const std::optional<double> score = condition_value(mos, st);
    ASSERT_TRUE(score);
    EXPECT_EQ(format_mos(*score), format_mos(voice_quality(st)->mos));
    EXPECT_TRUE(condition_breached(mos, *score, 3.6));
    EXPECT_FALSE(condition_breached(mos, 3.6, 3.6));
    EXPECT_EQ(condition_alert_line(mos, "t [1]", m, *score, 3.6),
              "[ICMP MOS ALERT] t [1] \u2014 Hop #2 192.0.2.2 r2 \u2014 MOS " + format_mos(*score) +
                  " (limit 3.60)  Loss 20.0%  Avg 20  p95 30.0  jitter 20");
    EXPECT_EQ(condition_alert_row(mos, "ts", "t [1]", m)[5], "ICMP-MOS-ALERT");
    // Every alert message carries the alerted window's score (the JSON body's "mos").
    tw.key = "t [1]";
    EXPECT_EQ(icmp_alert_notification(tw, m, "line", 0.0).mos, voice_quality(st)->mos);
    EXPECT_EQ(
        icmp_alert_notification(tw, HopView{m.hop, test::window_stats(5, {}), nullptr}, "line", 0.0).mos, 1.0)
        << "five sent, none answered: MOS 1.0";
}

} // namespace
} // namespace corvane
