// History that outlives the program, end to end: corvane-cli monitor watches a lossy server of the
// client -> r1 -> r2 -> server topology twice, stopped and started again, and corvane-cli history
// export then lists the rounds of both runs from the database in the per-user folder.
#include "core/history/history_db.h"
#include "core/settings/app_settings.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;
namespace fs = std::filesystem;

namespace {

struct Home {
    fs::path dir = fs::temp_directory_path() / ("corvane_history_" + std::to_string(::getpid()));
    Home() {
        fs::remove_all(dir);
        fs::create_directories(dir / ".config" / "Corvane");
        AppSettings settings;
        settings.csv_log_path = (dir / "corvane_log.csv").string();
        ok = !save_settings(settings, (dir / ".config" / "Corvane" / "corvane_settings.json").string());
    }
    ~Home() { fs::remove_all(dir); }
    std::string env() const { return "env -u APPDATA -u XDG_CONFIG_HOME HOME=" + dir.string() + " "; }
    bool ok = false;
};

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
            fields.push_back(line.substr(start, comma - start));
        fields.push_back(line.substr(start));
        rows.push_back(std::move(fields));
    }
    return rows;
}

TEST(HistoryNetns, ExportListsTheRoundsOfARunStoppedAndStartedAgain) {
    CORVANE_NEED_NETNS();
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward,
                         "ip daddr 203.0.113.10 icmp type echo-request numgen inc mod 10 < 3"));
    Home home;
    ASSERT_TRUE(home.ok);
    const std::string monitor = home.env() + "ip netns exec " + net.ns(Node::client) + " " +
                                CORVANE_CLI_PATH +
                                " monitor 203.0.113.10 --interval 0.5 --duration 6 --no-live 2>&1";

    const test::ShellResult first = test::shell(monitor);
    ASSERT_EQ(first.rc, 0) << first.output;
    const std::int64_t between = epoch_second(system_wall_clock().now()) + 1;
    const test::ShellResult second = test::shell(monitor);
    ASSERT_EQ(second.rc, 0) << second.output;

    const test::ShellResult csv =
        test::shell(home.env() + CORVANE_CLI_PATH + " history export --target 203.0.113.10 2>&1");
    ASSERT_EQ(csv.rc, 0) << csv.output;
    const auto rows = csv_rows(csv.output);
    ASSERT_GT(rows.size(), 1u) << csv.output;
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time", "target", "host", "hop", "address", "period_s",
                                                 "rounds", "lost", "mean_ms", "min_ms", "max_ms", "p95_ms"}));
    // Per hop address: rounds before and after the restart, and the server's loss.
    struct Seen {
        int before = 0, after = 0, rounds = 0, lost = 0;
    };
    std::map<std::string, Seen> seen;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        ASSERT_EQ(r.size(), 12u) << csv.output;
        EXPECT_EQ(r[1], "203.0.113.10 [1]");
        EXPECT_EQ(r[5], "1");
        const auto at = parse_iso_time(r[0]);
        ASSERT_TRUE(at) << r[0];
        Seen& s = seen[r[3] + " " + r[4]];
        (*at < between ? s.before : s.after) += 1;
        s.rounds += std::stoi(r[6]);
        s.lost += std::stoi(r[7]);
    }
    ASSERT_EQ(seen.size(), 3u) << csv.output;
    for (const auto& [hop, s] : seen) {
        SCOPED_TRACE(hop);
        EXPECT_GT(s.before, 3);
        EXPECT_GT(s.after, 3);
    }
    const Seen& server = seen["3 203.0.113.10"];
    EXPECT_GT(server.lost, 0) << csv.output;
    EXPECT_LT(server.lost, server.rounds) << csv.output;
    EXPECT_EQ(seen["1 192.0.2.1"].lost, 0) << csv.output;

    // The same rows as JSON, from a range that ends before the restart.
    const test::ShellResult json = test::shell(
        home.env() + CORVANE_CLI_PATH + " history export --target '203.0.113.10 [1]' --format json --to " +
        iso_local_time(between) + " 2>/dev/null");
    ASSERT_EQ(json.rc, 0) << json.output;
    const auto parsed = nlohmann::json::parse(json.output, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << json.output;
    int before = 0;
    for (const auto& [hop, s] : seen)
        before += s.before;
    EXPECT_EQ(parsed.size(), static_cast<std::size_t>(before));
    for (const auto& o : parsed) {
        EXPECT_EQ(o["period_s"], 1);
        EXPECT_LT(*parse_iso_time(o["time"].get<std::string>()), between);
    }
}

} // namespace
