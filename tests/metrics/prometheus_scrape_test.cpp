// A real Prometheus scrapes `corvane-cli monitor --metrics-listen` once a second, in a
// client -> r1 -> r2 -> server topology. Plain: both run in the client namespace, whose last router
// drops every echo request to the server. Over TLS: Prometheus runs on the server and scrapes the
// client's address across both routers, as a central Prometheus scrapes a site. Prometheus listens
// on its namespace's loopback only, and the test asks its query API from there too.
#include "core/enrichment/http_get.h"
#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <crypt.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

using namespace corvane;
using corvane::test::Topology;
using Node = Topology::Node;

namespace {

// The plain test uses this address twice, as the monitor's --metrics-listen and as the scrape
// target. Loopback serves for both because monitor and Prometheus share the client namespace
// there.
constexpr const char* METRICS_ADDRESS = "127.0.0.1:9464";
// Both tests start Prometheus here. Each network namespace has its own loopback, so this address
// means nothing until api() has entered the namespace Prometheus runs in.
constexpr const char* PROMETHEUS_ADDRESS = "127.0.0.1:9090";

// Ends a started process when the test ends, however it ends.
struct Child {
    // Only a positive pid is signalled: kill() takes 0 as the caller's process group and -1 as
    // every process it may signal.
    pid_t pid = -1;
    // Locals are destroyed in reverse order, so Prometheus ends before the monitor, and both
    // before the TempDir and Topology declared ahead of them. waitpid blocks until the process has
    // gone and leaves no zombie.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// GETs `path` of the Prometheus API from the namespace Prometheus runs in: its "data" when the
// call succeeded, null otherwise.
nlohmann::json api(const Topology& net, const std::string& path, Node where) {
    // Starts as JSON null and is only filled on success, so a refused connection, a status other
    // than 200 and an unparsable body all look the same to the caller.
    nlohmann::json data;
    net.run_in(where, [&] {
        const auto reply = http_get(std::string("http://") + PROMETHEUS_ADDRESS + "/api/v1/" + path, 2.0);
        if (!reply || reply->status != 200)
            return;
        // With exceptions switched off, a malformed body yields a discarded value, which has to be
        // tested before any member is read.
        const auto json = nlohmann::json::parse(reply->body, nullptr, false);
        if (!json.is_discarded() && json.value("status", "") == "success")
            data = json["data"];
    });
    return data;
}

// Percent-encodes every byte outside letters, digits and -_.~ so that PromQL survives as one query
// parameter: up{a="b"} becomes up%7Ba%3D%22b%22%7D. The bytes are read as unsigned char because
// isalnum is undefined for negative values.
std::string url_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The series of an instant query as (value of `label`, value); empty when the query failed.
std::map<std::string, double> query(const Topology& net, const std::string& promql, const std::string& label,
                                    Node where = Node::client) {
    // Prometheus gives each value as a pair of timestamp and string, hence index 1 and stod.
    // Series that share a value of the label overwrite each other and those without it land under
    // "", so the label must tell the expected series apart.
    std::map<std::string, double> result;
    const auto data = api(net, "query?query=" + url_encoded(promql), where);
    if (data.is_object())
        for (const auto& series : data["result"])
            result[series["metric"].value(label, "")] = std::stod(series["value"][1].get<std::string>());
    return result;
}

// Prometheus learns something new once a second: ask it at most four times a second.
std::function<bool()> paced(std::function<bool()> condition) {
    // The lambda is mutable because it keeps the time of its last real call between polls. That
    // time starts at the clock's epoch, so in practice the first poll goes straight through.
    return [condition = std::move(condition), last = std::chrono::steady_clock::time_point{}]() mutable {
        const auto now = std::chrono::steady_clock::now();
        // A poll that comes too early reports "not yet" without running the condition, so whatever
        // the condition captured by reference keeps the values of the last real query.
        if (now - last < std::chrono::milliseconds(250))
            return false;
        // Taken before the condition runs, so the 250 ms count from start to start: after a query
        // of 300 ms the next poll may ask again at once.
        last = now;
        return condition();
    };
}

// Follows one total loss from the packet filter to the dashboard. The drop rule makes the last hop
// lose every echo, the monitor counts the loss and raises an alert, and Prometheus scrapes both.
// Once those figures have appeared, the shipped rules and dashboard queries are run against the
// same live data, so both processes must stay up until the end of the test.
TEST(PrometheusScrape, LossAtTheServerHopAndTheAlertReachPrometheus) {
    CORVANE_NEED_NETNS();
    if (test::shell("command -v prometheus").rc != 0)
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    // The rule sits in r2's forward chain and matches echo requests to the server alone. Probes
    // addressed to r2 itself do not pass that chain, so both routers go on answering and only the
    // last hop shows loss.
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward, "ip daddr 203.0.113.10 icmp type echo-request"));

    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The rules and the dashboard come from the source tree, found relative to the fixtures
    // directory, so the test loads the very files that are shipped as examples.
    const std::string contrib = std::string(CORVANE_FIXTURES_DIR) + "/../../contrib";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Prometheus is started to read it.
    std::ofstream(dir.file("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n  - job_name: corvane\n    static_configs:\n      - targets: ['"
        << METRICS_ADDRESS << "']\nrule_files:\n  - " << contrib << "/prometheus/corvane-rules.yml\n";

    // APPDATA and XDG_CONFIG_HOME are unset and HOME points into the temp dir, so the settings of
    // whoever runs the test are not found through them. env and ip netns exec each replace
    // themselves with the command that follows, adding no process between the pid and the CLI.
    Child monitor{test::spawn_server({"env",
                                      "-u",
                                      "APPDATA",
                                      "-u",
                                      "XDG_CONFIG_HOME",
                                      "HOME=" + dir.path().string(),
                                      "ip",
                                      "netns",
                                      "exec",
                                      net.ns(Node::client),
                                      CORVANE_CLI_PATH,
                                      "monitor",
                                      "203.0.113.10",
                                      "--window",
                                      "10",
                                      "--interval",
                                      "0.2",
                                      "--hyst",
                                      "1/1",
                                      "--cooldown",
                                      "5",
                                      "--alert-hop",
                                      "last",
                                      "--duration",
                                      "120",
                                      "--metrics-listen",
                                      METRICS_ADDRESS},
                                     dir.file("monitor.log"))};
    // A failed start leaves the test here, and the Child's destructor then has nothing to signal.
    ASSERT_GT(monitor.pid, 0);
    // The storage path lies in the fresh temp dir, so no series of an earlier run can satisfy the
    // queries below.
    Child prometheus{test::spawn_server({"ip", "netns", "exec", net.ns(Node::client), "prometheus",
                                         "--config.file=" + dir.file("prometheus.yml"),
                                         "--storage.tsdb.path=" + dir.file("data"),
                                         std::string("--web.listen-address=") + PROMETHEUS_ADDRESS},
                                        dir.file("prometheus.log"))};
    ASSERT_GT(prometheus.pid, 0);

    // Declared outside the condition, which fills them by reference, so the expectations below
    // judge the figures of the last poll.
    std::map<std::string, double> loss, alerts, replies;
    const bool seen = test::wait_until(paced([&] {
                                           loss = query(net, "corvane_hop_window_loss_ratio", "ip");
                                           alerts = query(net, "corvane_alerts_total", "kind");
                                           replies = query(net, "corvane_hop_rtt_seconds_count", "ip");
                                           // All three hops must be present before the values
                                           // count. contains() guards each at(), while
                                           // replies[...] may insert a zero for a missing router,
                                           // which merely fails the "> 0" test and is replaced on
                                           // the next poll.
                                           return loss.size() == 3 && loss.contains("203.0.113.10") &&
                                                  loss.at("203.0.113.10") == 1 && alerts.contains("icmp") &&
                                                  alerts.at("icmp") >= 1 && replies["192.0.2.1"] > 0 &&
                                                  replies["198.51.100.2"] > 0;
                                       }),
                                       std::chrono::seconds(90));
    EXPECT_TRUE(seen) << "monitor:\n"
                      << test::shell("cat " + dir.file("monitor.log")).output << "\nprometheus:\n"
                      << test::shell("tail -n 20 " + dir.file("prometheus.log")).output;
    // Comparing whole maps also rules out a series for any further hop. The values are ratios: 1
    // means every probe in the window was lost.
    EXPECT_EQ(loss,
              (std::map<std::string, double>{{"192.0.2.1", 0}, {"198.51.100.2", 0}, {"203.0.113.10", 1}}));
    EXPECT_GE(alerts["icmp"], 1);
    // Every reply of the routers reached the reply-time histogram; the server gave none.
    EXPECT_EQ(replies["203.0.113.10"], 0);

    // The example rules load, and every query of the example dashboard answers with series (its
    // pickers set to all, Grafana's interval and range to a minute). The rules are evaluated and the
    // rates have two scrapes only a moment after the figures above first appear: poll.
    const auto dashboard = nlohmann::json::parse(std::ifstream(contrib + "/grafana/corvane-dashboard.json"));
    std::vector<std::string> queries;
    // The dashboard is const, and operator[] on a const json needs its key to exist, so each panel
    // has to carry a targets array.
    for (const auto& panel : dashboard["panels"]) {
        for (const auto& target : panel["targets"]) {
            std::string promql = target["expr"];
            // Prometheus does not know Grafana's variables, so they are filled in by hand:
            // {target=~"$target"}[$__range] becomes {target=~".*"}[1m]. No replacement contains a
            // dollar sign, so searching again from the start comes to an end. A variable missing
            // from this list would stay in the query and make it fail.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"$instance", ".*"},
                                           {"$target", ".*"},
                                           {"$__rate_interval", "1m"},
                                           {"$__range", "1m"}})
                for (auto at = promql.find(from); at != std::string::npos; at = promql.find(from))
                    promql.replace(at, from.size(), to);
            queries.push_back(promql);
        }
    }
    // Pins the number of queries, since with an empty list the check that every query answers
    // would pass without asking anything. Adding or removing a dashboard query means changing this
    // count and perhaps the one below.
    EXPECT_EQ(queries.size(), 14u);
    // This session probes no SIP server: the SIP panels have nothing to show.
    std::erase_if(queries,
                  [](const std::string& promql) { return promql.find("corvane_sip_") != std::string::npos; });
    EXPECT_EQ(queries.size(), 11u);
    // The destination's loss rule holds an alert (pending, for its five minutes); the alert hop
    // is the destination, whose rule speaks for it.
    // (In byte order, as the test sorts what Prometheus lists.)
    const std::vector<std::string> expected_rules = {"CorvaneAlertHopLoss:ok",
                                                     "CorvaneDestinationLoss:ok 203.0.113.10",
                                                     "CorvaneMonitorDown:ok",
                                                     "CorvaneMonitorsAbsent:ok",
                                                     "CorvaneSipLoss:ok",
                                                     "CorvaneSipStatus:ok",
                                                     "corvane:destination_jitter:seconds:ok",
                                                     "corvane:destination_loss:ratio:ok",
                                                     "corvane:destination_loss:ratio_rate5m:ok",
                                                     "corvane:destination_rtt_avg:seconds_rate5m:ok",
                                                     "corvane:destination_rtt_p95:seconds_rate5m:ok"};
    // Both are cleared and refilled in each real poll, so after a time-out they show which rules
    // or queries were still wrong.
    std::vector<std::string> rules, empty;
    // The result of the wait is not used: the two comparisons after it fail with the actual lists,
    // which say more than a bare time-out.
    test::wait_until(paced([&] {
                         rules.clear();
                         const auto loaded = api(net, "rules", Node::client);
                         for (const auto& group : loaded.value("groups", nlohmann::json::array()))
                             for (const auto& rule : group["rules"]) {
                                 std::string alerting;
                                 for (const auto& alert : rule.value("alerts", nlohmann::json::array()))
                                     alerting += " " + alert["labels"].value("ip", "");
                                 // Health turns "ok" only after a rule has been evaluated without
                                 // error, so a rule that merely loaded does not match yet.
                                 rules.push_back(rule.value("name", "") + ":" + rule.value("health", "") +
                                                 alerting);
                             }
                         // Byte order puts capitals before small letters and ':' before '_', so
                         // "ratio:ok" comes ahead of "ratio_rate5m:ok". The expected list must
                         // keep that order.
                         std::sort(rules.begin(), rules.end());
                         empty.clear();
                         for (const auto& promql : queries) {
                             const auto data = api(net, "query?query=" + url_encoded(promql), Node::client);
                             // A query that Prometheus rejects gives null and counts as empty,
                             // just like a valid one without series.
                             if (!data.is_object() || data["result"].empty())
                                 empty.push_back(promql);
                         }
                         return empty.empty() && rules == expected_rules;
                     }),
                     std::chrono::seconds(30));
    EXPECT_EQ(rules, expected_rules);
    EXPECT_EQ(empty, std::vector<std::string>{});
}

// A bcrypt hash of `password` as htpasswd writes it ($2y$), at the lowest cost.
std::string bcrypt_hash(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library draws the salt from the system itself. Cost 4
    // means 2^4 = 16 rounds, which keeps each password check quick.
    if (!crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt))
        return {};
    // crypt_data is too large to put on the stack lightly, and make_unique also zeroes it, as
    // crypt_r needs before its first use.
    auto data = std::make_unique<crypt_data>();
    // The result points into data, so it has to be copied into the returned string before data is
    // freed.
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    return hash ? hash : "";
}

// Prometheus scrapes over TLS with basic authentication (a second job with a wrong password is
// turned away), and the p95 it computes from the reply-time histogram agrees with the window's.
// The path is a steady 20 ms from stand-ins for traceroute and ping (this kernel has no netem):
// the namespace only keeps the fixed ports to the test.
TEST(PrometheusScrape, OverTlsWithBasicAuthAcrossRoutersTheHistogramP95AgreesWithTheWindow) {
    CORVANE_NEED_NETNS();
    if (test::shell("command -v prometheus").rc != 0)
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // This directory goes to the front of the monitor's PATH, so its traceroute and ping are found
    // before the system's.
    const std::string bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    // Whatever its arguments, the script reports a single hop that is already the target, so the
    // path is complete with one hop to monitor.
    std::ofstream(bin + "/traceroute")
        << "#!/bin/sh\n"
           "echo 'traceroute to 127.0.0.1 (127.0.0.1), 30 hops max, 60 byte packets'\n"
           "echo ' 1  127.0.0.1 (127.0.0.1)  0.050 ms  0.040 ms  0.030 ms'\n";
    // 19.6 and 20.4 ms in turn.
    std::ofstream(bin + "/ping") << "#!/bin/sh\n"
                                    "for a; do ip=$a; done\n"
                                    "f="
                                 << dir.file("turn")
                                 << "\n"
                                    "if [ -e $f ]; then rm $f; t=19.6; else touch $f; t=20.4; fi\n"
                                    "echo \"64 bytes from $ip: icmp_seq=1 ttl=64 time=$t ms\"\n";
    // A newly written file has no execute bit, and without it the PATH lookup would pass over the
    // scripts. The ping script keeps its state in the "turn" file: it prints 20.4 and creates the
    // file, then prints 19.6 and removes it.
    std::filesystem::permissions(bin + "/traceroute", std::filesystem::perms::owner_all);
    std::filesystem::permissions(bin + "/ping", std::filesystem::perms::owner_all);

    std::filesystem::create_directory(dir.file("tls"));
    // The certificate is self-signed, so the same file serves the monitor as its certificate and
    // Prometheus as the CA. The address must stand in subjectAltName, because Prometheus connects
    // by IP and does not check that against the common name. -nodes leaves the key without a
    // passphrase.
    const auto cert =
        test::shell("cd " + dir.path().string() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj /CN=client -addext subjectAltName=IP:" +
                    std::string(Topology::client_ip) +
                    " "
                    "-keyout tls/corvane.key -out tls/corvane.crt 2>&1");
    ASSERT_EQ(cert.rc, 0) << cert.output;
    // The server side holds only the bcrypt hash, while Prometheus reads the plain password from a
    // file. The tls/ paths are relative to the directory that holds web.yml.
    std::ofstream(dir.file("web.yml")) << "tls_server_config:\n  cert_file: tls/corvane.crt\n"
                                          "  key_file: tls/corvane.key\nbasic_auth_users:\n  prometheus: "
                                       << bcrypt_hash("scrape-me") << "\n";
    std::ofstream(dir.file("password")) << "scrape-me";
    // Not loopback this time: Prometheus scrapes from the server namespace and has to reach the
    // client across the routers.
    const std::string site_address = std::string(Topology::client_ip) + ":9464";
    std::ofstream(dir.file("wrong")) << "scrape-you";
    std::ofstream prometheus_yml(dir.file("prometheus.yml"));
    prometheus_yml << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n";
    // The two jobs differ only in name and password file, so a difference in their "up" value
    // comes from the authentication alone.
    for (const char* job : {"corvane", "wrong"})
        prometheus_yml << "  - job_name: " << job << "\n    scheme: https\n    tls_config:\n      ca_file: "
                       << dir.file("tls/corvane.crt") << "\n    basic_auth:\n      username: prometheus\n"
                       << "      password_file: "
                       << dir.file(job == std::string("wrong") ? "wrong" : "password")
                       << "\n    static_configs:\n      - targets: ['" << site_address << "']\n";
    // Unlike the unnamed streams above, this one lives until the end of the test, so it must be
    // closed here or Prometheus could read a partly written configuration.
    prometheus_yml.close();

    // The monitored target is the namespace's own loopback, answered by the scripts, while the
    // metrics are served on the client's outward address. The old PATH is kept behind the script
    // directory because env still has to find ip.
    Child monitor{test::spawn_server({"env",
                                      "-u",
                                      "APPDATA",
                                      "-u",
                                      "XDG_CONFIG_HOME",
                                      "HOME=" + dir.path().string(),
                                      "PATH=" + bin + ":" + std::getenv("PATH"),
                                      "ip",
                                      "netns",
                                      "exec",
                                      net.ns(Node::client),
                                      CORVANE_CLI_PATH,
                                      "monitor",
                                      "127.0.0.1",
                                      "--engine",
                                      "system",
                                      "--window",
                                      "20",
                                      "--interval",
                                      "0.2",
                                      "--duration",
                                      "120",
                                      "--metrics-listen",
                                      site_address,
                                      "--web.config.file",
                                      dir.file("web.yml")},
                                     dir.file("monitor.log"))};
    ASSERT_GT(monitor.pid, 0);
    Child prometheus{test::spawn_server({"ip", "netns", "exec", net.ns(Node::server), "prometheus",
                                         "--config.file=" + dir.file("prometheus.yml"),
                                         "--storage.tsdb.path=" + dir.file("data"),
                                         std::string("--web.listen-address=") + PROMETHEUS_ADDRESS},
                                        dir.file("prometheus.log"))};
    ASSERT_GT(prometheus.pid, 0);

    std::map<std::string, double> up, window, histogram;
    const bool seen = test::wait_until(
        paced([&] {
            up = query(net, "up", "job", Node::server);
            window = query(net, "corvane_hop_rtt_p95_seconds", "ip", Node::server);
            // rate() needs two scrapes within its 10 s range, so this has no result at first. The
            // sum must keep le, from which histogram_quantile reads the bucket bounds.
            histogram = query(
                net, "histogram_quantile(0.95, sum by (ip, le) (rate(corvane_hop_rtt_seconds_bucket[10s])))",
                "ip", Node::server);
            // The wrong job only has to be present here; its value is checked afterwards.
            // Comparing with "> 0" also turns away the NaN that histogram_quantile gives when the
            // range holds no observations.
            return up["corvane"] == 1 && up.contains("wrong") && window.contains("127.0.0.1") &&
                   histogram.contains("127.0.0.1") && histogram.at("127.0.0.1") > 0;
        }),
        std::chrono::seconds(90));
    ASSERT_TRUE(seen) << "monitor:\n"
                      << test::shell("cat " + dir.file("monitor.log")).output << "\nprometheus:\n"
                      << test::shell("tail -n 20 " + dir.file("prometheus.log")).output;
    // The wait has already seen this series, so the zero is a failed scrape and not a default
    // inserted by operator[].
    EXPECT_EQ(up["wrong"], 0);
    // Replies alternate between 19.6 and 20.4 ms, so about half the window is 20.4 and the 95th
    // percentile falls there. The tolerance of 0.5 ms leaves 19.6 outside.
    EXPECT_NEAR(window["127.0.0.1"], 0.0204, 0.0005);
    // The histogram only knows the bucket, and Prometheus interpolates inside it. With bounds of
    // about 15.6 and 21.8 ms, replies near 20 ms give 15.6 + 0.95 * 6.2 = 21.5 ms, which is 1.1 ms
    // from 20.4 and within the 2 ms allowed. Coarser default buckets could break this.
    EXPECT_NEAR(histogram["127.0.0.1"], window["127.0.0.1"], 0.1 * window["127.0.0.1"]);
}

} // namespace
