// The monitor session's tests: an observer that records what the session reports, a fake path of
// three hops whose last one never answers, and a fixture that makes a session over them with a
// manual clock and a log in a temporary folder. Portable; one test thread uses each object, except
// Recorder::status(), which the session's sender thread may call too.
#pragma once

#include "core/session/monitor_session.h"
#include "support/common/analysis_support.h"
#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

class Recorder : public SessionObserver {
public:
    std::vector<std::string> alarms, errors;
    std::vector<std::pair<std::string, std::string>> entries;
    bool throw_on_alarm = false;
    // Status lines also come from the session's webhook thread.
    void status(const std::string& t) override {
        std::lock_guard<std::mutex> g(mutex_);
        statuses_.push_back(t);
    }
    std::vector<std::string> statuses() const {
        std::lock_guard<std::mutex> g(mutex_);
        return statuses_;
    }
    void history_appended(const std::string& key, const AnalysisEntry& e) override { entries.emplace_back(key, e.text); }
    void start_alarm(const std::string& m) override {
        alarms.push_back(m);
        if (throw_on_alarm)
            throw std::runtime_error("alarm failed");
    }
    void tick_failed(const std::string& e) override { errors.push_back(e); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> statuses_; // guarded by mutex_
};

// Three hops; the last one never answers.
inline std::shared_ptr<FakeRunner> lossy_path() {
    return std::make_shared<FakeRunner>([](const Argv& argv) {
        if (argv[0] == "tracert")
            return CommandResult{0, "  1  <1 ms  192.0.2.1\n  2  1 ms  198.51.100.2\n  3  *  203.0.113.10\n"};
        if (argv.back() == "203.0.113.10")
            return CommandResult{1, "Request timed out.\n"};
        return CommandResult{0, "Reply from " + argv.back() + ": bytes=32 time=3ms TTL=60\n"};
    });
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { settings.csv_log_path = (dir / "log" / "corvane_log.csv").string(); }

    std::unique_ptr<MonitorSession> make(std::shared_ptr<CommandRunner> runner) {
        SessionDeps deps;
        deps.runner = std::move(runner);
        deps.dialect = &windows_dialect();
        deps.clock = &clock;
        deps.mono_clock = &clock.mono();
        deps.whois_lookup = [](const std::string&) { return WhoisInfo{"64500", "Example Net", "EXAMPLE"}; };
        deps.tick_helpers = tick_helpers;
        auto s = std::make_unique<MonitorSession>(observer, settings, deps);
        s->_ensure_csv();
        return s;
    }

    // Discovers and starts the target so that one tick of loss at hop 3 (window 5, every 0.2 s)
    // raises an alert at once (N/K 1/1, cooldown 5 s).
    static std::shared_ptr<TargetWatch> start_alerting(MonitorSession& s, const std::string& key) {
        auto tw = s.find(key);
        tw->discover();
        tw->alert_hop_num = 3;
        tw->window = 5;
        tw->interval = 0.2;
        s.hystN = 1;
        s.hystK = 1;
        s.cooldown = 5;
        tw->start();
        return tw;
    }

    TempDir tmp;
    const std::filesystem::path dir = tmp.path();
    AppSettings settings;
    std::optional<int> tick_helpers; // the session's own choice unless a test sets it
    ManualClock clock{1734221234.25}; // not on a minute
    Recorder observer;
};

} // namespace corvane::test
