// The exposition of known sessions: families, label sets and values against a golden text, and
// series that follow the targets and hops from one snapshot to the next.
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/metrics_exporter.h"
#include "core/analysis/path_verdict.h"
#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::window_stats;

HopView hop(int number, const std::string& ip, ProbeStats stats, std::shared_ptr<const WhoisInfo> whois = nullptr) {
    return {HopInfo{number, ip, ""}, std::move(stats), std::move(whois)};
}

// Two targets: one running with four hops and four SIP probes (one a repeat), one stopped.
MetricsSnapshot known_session() {
    TargetView site;
    site.key = "203.0.113.10 [1]";
    site.running = true;
    site.hops = {{1, "192.0.2.1", ""}, {2, "198.51.100.2", ""}, {3, "198.51.100.6", ""}, {4, "203.0.113.10", ""}};
    // Hop 1: its own AS record, whose name holds characters the format escapes.
    site.monitors.push_back(hop(1, "192.0.2.1", window_stats(1, {1, 3, 2}),
                                std::make_shared<const WhoisInfo>(WhoisInfo{"64500", "EXAMPLE \"NET\", ZZ", ""})));
    // Hop 2: its record from the target's cache.
    site.monitors.push_back(hop(2, "198.51.100.2", window_stats(0, {40})));
    // Hop 3: just started, nothing in its window yet.
    site.monitors.push_back(hop(3, "198.51.100.6", ProbeStats{}));
    // Hop 4: every echo lost; no record anywhere.
    site.monitors.push_back(hop(4, "203.0.113.10", window_stats(4, {})));
    site.whois_cache = std::make_shared<const WhoisMap>(WhoisMap{{"198.51.100.2", {"64501", "DOC-NET", ""}}});
    site.sip_monitors = {{"203.0.113.20", 5060, "UDP", window_stats(0, {12, 14}, "200 OK")},
                         {"203.0.113.20", 5060, "UDP", window_stats(2, {}, "timeout")},
                         {"203.0.113.20", 5061, "TCP", window_stats(2, {}, "timeout")},
                         {"203.0.113.20", 5062, "TCP", ProbeStats{}}};

    site.path_changes = 2;

    TargetView idle;
    idle.key = "192.0.2.50 [1]";
    idle.hops = {{1, "192.0.2.50", ""}};

    // The verdict of the session's tick: the destination loses everything (MOS 1, path loss 1 from
    // hop 3 on), hop 1's own loss does not carry on; too few rounds for any mark.
    site.verdict = std::make_shared<const TargetVerdict>(target_verdict(site));

    // A target whose trace has found nothing yet.
    TargetView untraced;
    untraced.key = "203.0.113.99 [1]";

    MetricsSnapshot snap;
    snap.targets = {site, idle, untraced};
    snap.alerts = {{site.key, "icmp", 2}, {site.key, "sip", 1}, {idle.key, "icmp", 0}, {untraced.key, "icmp", 0}};
    snap.held_back = {{site.key, "icmp", 1}, {idle.key, "icmp", 0}, {untraced.key, "icmp", 0}};
    return snap;
}

TEST(MetricsExposition, KnownSessionMatchesTheGoldenText) {
    MetricsExporter exporter("1.2.3");
    exporter.publish(std::make_shared<const MetricsSnapshot>(known_session()));
    // Reply times across the buckets: below the first bound, on a bound, and beyond the last;
    // rounds without a reply count nowhere.
    const auto hop1 = exporter.hop_round_sink("203.0.113.10 [1]", {1, "192.0.2.1", ""});
    for (std::int64_t ms : {0, 1, 3, 2, 9000})
        hop1->add_round({}, {true, ms, {}});
    hop1->add_round({}, {false, std::nullopt, {}});
    exporter.hop_round_sink("203.0.113.10 [1]", {2, "198.51.100.2", ""})->add_round({}, {true, 40, {}});
    EXPECT_EQ(exposition_text(exporter.Collect()), test::fixture("metrics/known_session.prom"));
}

TEST(MetricsExposition, SeriesFollowTheTargetsAndHops) {
    MetricsExporter exporter;
    exporter.publish(std::make_shared<const MetricsSnapshot>(known_session()));
    const auto old_hop4 = exporter.hop_round_sink("203.0.113.10 [1]", {4, "203.0.113.10", ""});
    old_hop4->add_round({}, {true, 5, {}});

    // The path was rediscovered and the target started again: hop 3 is now 192.0.2.99, hops 2
    // and 4 are gone, and the SIP probes were dropped.
    MetricsSnapshot next = known_session();
    TargetView& site = next.targets[0];
    site.hops = {{1, "192.0.2.1", ""}, {3, "192.0.2.99", ""}};
    site.monitors = {hop(1, "192.0.2.1", window_stats(0, {2})), hop(3, "192.0.2.99", window_stats(0, {7}))};
    site.sip_monitors.clear();
    site.verdict = std::make_shared<const TargetVerdict>(target_verdict(site));
    next.targets.resize(1);
    next.alerts = {{site.key, "icmp", 2}};
    next.held_back = {{site.key, "icmp", 1}};
    exporter.publish(std::make_shared<const MetricsSnapshot>(next));
    exporter.hop_round_sink("203.0.113.10 [1]", {3, "192.0.2.99", ""})->add_round({}, {true, 7, {}});
    // A stopped monitor's last round brings no series back.
    old_hop4->add_round({}, {true, 5, {}});

    const std::string text = exposition_text(exporter.Collect());
    for (const char* gone : {"198.51.100", "ip=\"203.0.113.10\"", "5060", "192.0.2.50",
                             "corvane_sip_probes_sent_total{", "hop=\"4\""})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    for (const char* kept : {"corvane_hop_probes_sent_total{target=\"203.0.113.10 [1]\",hop=\"3\",ip=\"192.0.2.99\"} 1",
                             "corvane_hop_rtt_seconds_count{target=\"203.0.113.10 [1]\",hop=\"3\",ip=\"192.0.2.99\"} 1",
                             "corvane_alerts_total{target=\"203.0.113.10 [1]\",kind=\"icmp\"} 2"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
}

TEST(MetricsExposition, AMonitorRenumberedByARouteChangeKeepsItsReplyTimes) {
    MetricsExporter exporter;
    exporter.publish(std::make_shared<const MetricsSnapshot>(known_session()));
    const auto hop4 = exporter.hop_round_sink("203.0.113.10 [1]", {4, "203.0.113.10", ""});
    hop4->add_round({}, {true, 5, {}});

    // A router joined before the target: its monitor goes on as hop 5.
    MetricsSnapshot next = known_session();
    TargetView& site = next.targets[0];
    site.hops.push_back({5, "203.0.113.10", ""});
    site.hops[3] = {4, "198.51.100.10", ""};
    site.monitors[3] = hop(4, "198.51.100.10", ProbeStats{});
    site.monitors.push_back(hop(5, "203.0.113.10", window_stats(4, {})));
    site.path_changes = 3;
    exporter.publish(std::make_shared<const MetricsSnapshot>(next));
    hop4->add_round({}, {true, 5, {}});

    const std::string text = exposition_text(exporter.Collect());
    EXPECT_NE(text.find("corvane_hop_rtt_seconds_count{target=\"203.0.113.10 [1]\",hop=\"5\",ip=\"203.0.113.10\"} 2"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("hop=\"4\",ip=\"203.0.113.10\""), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_path_changes_total{target=\"203.0.113.10 [1]\"} 3"), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_target_hops{target=\"203.0.113.10 [1]\"} 5"), std::string::npos) << text;
}

TEST(MetricsEndpoint, BarePortsBindLoopbackAndOtherAddressesOnlyWhenGiven) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"9464", "127.0.0.1:9464"},        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"localhost:0", "127.0.0.1:0"},    {"0.0.0.0:9464", "0.0.0.0:9464"},
        {"192.0.2.7:80", "192.0.2.7:80"},  {"", std::nullopt},
        {"65536", std::nullopt},           {"9464x", std::nullopt},
        {"-1", std::nullopt},              {":9464", std::nullopt},
        {"example.com:9464", std::nullopt}, {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:9464:1", std::nullopt},
    };
    for (const auto& [listen, bound] : cases)
        EXPECT_EQ(metrics_bind_address(listen), bound) << listen;
}

} // namespace
} // namespace corvane
