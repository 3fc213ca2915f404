// The exposition of known sessions: families, label sets and values against a golden text, and
// series that follow the targets and hops from one snapshot to the next.
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/metrics_exporter.h"
#include "core/analysis/path_verdict.h"
#include "core/probing/class_probe.h"
#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

using test::window_stats;

HopView hop(int number, const std::string& ip, ProbeStats stats,
            std::shared_ptr<const WhoisInfo> whois = nullptr) {
    return {HopInfo{number, ip, ""}, std::move(stats), std::move(whois)};
}

// Two targets: one running with four hops and four SIP probes (one a repeat), one stopped.
MetricsSnapshot known_session() {
    TargetView site;
    site.key = "203.0.113.10 [1]";
    site.host = "203.0.113.10";
    site.network_choice = "Voice";
    site.running = true;
    site.hops = {
        {1, "192.0.2.1", ""}, {2, "198.51.100.2", ""}, {3, "198.51.100.6", ""}, {4, "203.0.113.10", ""}};
    // Hop 1: its own AS record, whose name holds characters the format escapes.
    site.monitors.push_back(
        hop(1, "192.0.2.1", window_stats(1, {1, 3, 2}),
            std::make_shared<const WhoisInfo>(WhoisInfo{"64500", "EXAMPLE \"NET\", ZZ", ""})));
    // Hop 2: its record from the target's cache, and a name from the trace.
    site.monitors.push_back({HopInfo{2, "198.51.100.2", "r2.example.net"}, window_stats(0, {40}), nullptr});
    // Hop 3: just started, nothing in its window yet.
    site.monitors.push_back(hop(3, "198.51.100.6", ProbeStats{}));
    // Hop 4: every echo lost; no record anywhere.
    site.monitors.push_back(hop(4, "203.0.113.10", window_stats(4, {})));
    site.whois_cache = std::make_shared<const WhoisMap>(WhoisMap{{"198.51.100.2", {"64501", "DOC-NET", ""}}});
    site.sip_monitors = {{"203.0.113.20", 5060, "UDP", window_stats(0, {12, 14}, "200 OK")},
                         {"203.0.113.20", 5060, "UDP", window_stats(2, {}, "timeout")},
                         {"203.0.113.20", 5061, "TCP", window_stats(2, {}, "timeout")},
                         {"203.0.113.20", 5062, "TCP", ProbeStats{}}};
    // A registration over TLS and a test call: families of their own, none in the OPTIONS ones.
    SipServiceFigures reg;
    reg.status_code = 200;
    reg.register_seconds = 0.0123;
    reg.cert_not_after = 1800000000;
    site.sip_monitors.push_back({"203.0.113.20", 5061, "TLS register", window_stats(0, {12}, "200 OK"), "register", reg});
    SipServiceFigures call;
    call.status_code = 200;
    call.call_setup_seconds = 0.25;
    call.media_loss_ratio = 0.1;
    call.mos = 3.4;
    site.sip_monitors.push_back(
        {"203.0.113.20", 5070, "UDP call", window_stats(0, {250}, "200 OK, loss 10.0 %, MOS 3.40"), "call", call});

    site.path_changes = 2;
    site.alert_hop_num = 4;

    TargetView idle;
    idle.key = "192.0.2.50 [1]";
    idle.host = "192.0.2.50";
    idle.hops = {{1, "192.0.2.50", ""}};

    // The verdict of the session's tick: the destination loses everything (MOS 1, path loss 1 from
    // hop 3 on), hop 1's own loss does not carry on; too few rounds for any mark.
    site.verdict = std::make_shared<const TargetVerdict>(target_verdict(site));

    // A target whose trace has found nothing yet.
    TargetView untraced;
    untraced.key = "pbx.example.net [1]";
    untraced.host = "pbx.example.net";

    MetricsSnapshot snap;
    snap.targets = {site, idle, untraced};
    // Per alert: the alert hop's, and each SIP port's; targets without an alert hop have one
    // series without a hop.
    snap.alerts = {{site.key, "icmp", 2, 4},
                   {site.key, "sip", 1, 5060, "UDP"},
                   {site.key, "sip", 0, 5061, "TCP"},
                   {idle.key, "icmp", 0},
                   {untraced.key, "icmp", 0}};
    snap.held_back = {{site.key, "icmp", 1}, {idle.key, "icmp", 0}, {untraced.key, "icmp", 0}};
    return snap;
}

TEST(MetricsExposition, KnownSessionMatchesTheGoldenText) {
    // A short layout keeps the golden text readable; the default one is tested below.
    MetricsExporter exporter("1.2.3", {0.0005, 0.001, 0.002, 0.004}, "0123456789ab");
    // Reply times across the buckets: a measured time goes in unrounded (0.3 ms, not the window's
    // 1), below the first bound; on a bound; beyond the last; rounds without a reply count nowhere.
    // The snapshot counted hop 1's first three replies: the later ones wait for the next.
    const auto hop1 = exporter.hop_round_sink("203.0.113.10 [1]", {1, "192.0.2.1", ""});
    hop1->add_round({}, {true, 1, {}, false, 0.3});
    hop1->add_round({}, {false, std::nullopt, {}});
    for (std::int64_t ms : {2, 9000, 0, 1, 3})
        hop1->add_round({}, {true, ms, {}});
    exporter.hop_round_sink("203.0.113.10 [1]", {2, "198.51.100.2", ""})->add_round({}, {true, 40, {}});
    // A SIP probe's reply times; its repeat on the same port feeds the same histogram.
    exporter.sip_round_sink("203.0.113.10 [1]", "203.0.113.20", 5060, "UDP")
        ->add_round({}, {true, 1, "200 OK", false, 0.8});
    exporter.sip_round_sink("203.0.113.10 [1]", "203.0.113.20", 5060, "UDP")
        ->add_round({}, {true, 3, "200 OK", false, 3.2});
    exporter.sip_round_sink("203.0.113.10 [1]", "203.0.113.20", 5061, "TCP")
        ->add_round({}, {false, {}, "timeout"});
    exporter.publish(std::make_shared<const MetricsSnapshot>(known_session()));
    const std::string golden = test::fixture("metrics/known_session.prom");
    // The scrape's text is written straight from the snapshot, prometheus-cpp's families are not:
    // both say the same, the scrape's followed by the process's own families.
    const std::string scraped = exporter.rendering()->text();
    EXPECT_EQ(scraped.substr(0, golden.size()), golden);
    EXPECT_TRUE(scraped.size() == golden.size() || scraped.compare(golden.size(), 7, "# HELP ") == 0)
        << scraped.substr(golden.size(), 80);
    EXPECT_EQ(exposition_text(exporter.Collect()), golden);
}

// A target probing the voice class: the DSCP each hop quoted, the class's loss and delay per hop
// and where the marking was cleared, in both the scrape's text and prometheus-cpp's families.
TEST(MetricsExposition, VoiceClassFamiliesOnlyWhereATargetProbesIt) {
    MetricsExporter exporter;
    MetricsSnapshot snap = known_session();
    auto v = std::make_shared<ClassView>();
    v->hops.resize(3);
    const char* ips[] = {"192.0.2.1", "198.51.100.2", "203.0.113.10"};
    const int dscp[] = {46, 46, 0};
    for (int i = 0; i < 3; ++i) {
        v->hops[i].hop = i + 1;
        v->hops[i].ip = ips[i];
        v->hops[i].dscp = dscp[i];
    }
    v->hops[0].stats = window_stats(0, {2, 4});
    v->hops[2].stats = window_stats(1, {10});
    v->changed_at_hop = 3;
    snap.targets[0].voice_class = v;
    exporter.publish(std::make_shared<const MetricsSnapshot>(snap));
    const std::string scraped = exporter.rendering()->text();
    const std::string collected = exposition_text(exporter.Collect());
    for (const std::string* text : {&scraped, &collected}) {
        for (const char* line :
             {"# TYPE corvane_hop_dscp gauge\n"
              "corvane_hop_dscp{target=\"203.0.113.10 [1]\",hop=\"1\",ip=\"192.0.2.1\"} 46\n"
              "corvane_hop_dscp{target=\"203.0.113.10 [1]\",hop=\"2\",ip=\"198.51.100.2\"} 46\n"
              "corvane_hop_dscp{target=\"203.0.113.10 [1]\",hop=\"3\",ip=\"203.0.113.10\"} 0\n",
              "corvane_hop_class_loss_ratio{target=\"203.0.113.10 "
              "[1]\",hop=\"1\",ip=\"192.0.2.1\",class=\"voice\"} 0\n",
              "corvane_hop_class_loss_ratio{target=\"203.0.113.10 "
              "[1]\",hop=\"3\",ip=\"203.0.113.10\",class=\"voice\"} 0.5\n",
              "corvane_hop_class_rtt_avg_seconds{target=\"203.0.113.10 "
              "[1]\",hop=\"1\",ip=\"192.0.2.1\",class=\"voice\"} 0.003\n",
              "corvane_target_dscp_cleared_at_hop{target=\"203.0.113.10 [1]\"} 3\n"})
            EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
        // Hop 2's window is empty: no loss or delay series for it.
        EXPECT_EQ(text->find("corvane_hop_class_loss_ratio{target=\"203.0.113.10 [1]\",hop=\"2\""),
                  std::string::npos);
        // The targets that do not probe the class have no series of it.
        EXPECT_EQ(text->find("corvane_target_dscp_cleared_at_hop{target=\"192.0.2.50"), std::string::npos);
    }
}

TEST(MetricsExposition, AVoiceStreamAddsItsFamiliesOnlyWhenRunning) {
    // Without a stream the exposition has no stream family at all (the golden text above); with
    // one, each direction's series and the round-trip histogram, in both renderers alike.
    MetricsSnapshot snap = known_session();
    StreamMetrics st;
    st.target = "203.0.113.10 [1]";
    st.reflector = "203.0.113.10:862";
    st.sent = 3000;
    st.totals.sent = 2950;
    st.totals.forward_lost = 295;
    st.totals.reverse_lost = 3;
    st.totals.reverse_discarded = 7;
    st.totals.rtt_counts[10] = 2000; // 0.1 ms * 1.4^10 = 2.89 ms
    st.totals.rtt_counts.back() = 1;
    st.totals.rtt_sum_seconds = 5.5;
    st.last_minute.forward = {3000, 300, 10.0, 0, 0, 0, 1.5, std::nullopt, 1.0, VoiceQuality{60.0, 3.1}, 0};
    st.last_minute.reverse = {2700, 3, 0.1111, 0, 0, 7, 0.25, 12.5, 1.0, VoiceQuality{90.0, 4.3}, 46};
    snap.streams.push_back(st);
    MetricsExporter exporter("1.2.3", {0.0005, 0.001, 0.002, 0.004}, "0123456789ab");
    exporter.publish(std::make_shared<const MetricsSnapshot>(snap));
    const std::string text = exposition_text(exporter.Collect());
    EXPECT_EQ(exporter.rendering()->text().substr(0, text.size()), text);
    const std::string golden = test::fixture("metrics/stream_session.prom");
    const auto from = text.find("# HELP corvane_stream_sent_total");
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(text.substr(from), golden);
    // Forward first, then reverse; delay only where synchronised; the last bucket +Inf.
    EXPECT_EQ(text.find("corvane_stream_delay_seconds{target=\"203.0.113.10 [1]\",reflector=\"203.0.113.10:862\","
                        "direction=\"forward\"}"),
              std::string::npos);
    const std::string plain = exposition_text(MetricsExporter("1.2.3", {0.001}, "0123456789ab").Collect());
    EXPECT_EQ(plain.find("corvane_stream"), std::string::npos);
}

TEST(MetricsExposition, SeriesFollowTheTargetsAndHops) {
    MetricsExporter exporter;
    exporter.publish(std::make_shared<const MetricsSnapshot>(known_session()));
    const auto old_hop4 = exporter.hop_round_sink("203.0.113.10 [1]", {4, "203.0.113.10", ""});
    old_hop4->add_round({}, {true, 5, {}});
    const auto old_sip = exporter.sip_round_sink("203.0.113.10 [1]", "203.0.113.20", 5060, "UDP");
    old_sip->add_round({}, {true, 12, "200 OK"});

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
    // A stopped monitor's (probe's) last round brings no series back.
    old_hop4->add_round({}, {true, 5, {}});
    old_sip->add_round({}, {true, 12, "200 OK"});

    const std::string text = exposition_text(exporter.Collect());
    for (const char* gone : {"198.51.100", "ip=\"203.0.113.10\"", "5060", "192.0.2.50",
                             "corvane_sip_probes_sent_total{", "hop=\"4\""})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    for (const char* kept :
         {"corvane_hop_probes_sent_total{target=\"203.0.113.10 [1]\",hop=\"3\",ip=\"192.0.2.99\"} 1",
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
    site.monitors.back().stats.recv_total = 2; // its reply before the change and the one after
    site.path_changes = 3;
    exporter.publish(std::make_shared<const MetricsSnapshot>(next));
    hop4->add_round({}, {true, 5, {}});

    const std::string text = exposition_text(exporter.Collect());
    EXPECT_NE(
        text.find(
            "corvane_hop_rtt_seconds_count{target=\"203.0.113.10 [1]\",hop=\"5\",ip=\"203.0.113.10\"} 2"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("hop=\"4\",ip=\"203.0.113.10\""), std::string::npos) << text;
    EXPECT_NE(text.find("corvane_path_changes_total{target=\"203.0.113.10 [1]\"} 3"), std::string::npos)
        << text;
    EXPECT_NE(text.find("corvane_target_hops{target=\"203.0.113.10 [1]\"} 5"), std::string::npos) << text;
}

TEST(MetricsExposition, DefaultBucketsGrowByAboutFourTenthsUpToHalfTheRoundTimeOut) {
    for (const int timeout_ms : {900, 2000, 5}) {
        const auto b = rtt_buckets(timeout_ms);
        ASSERT_GE(b.size(), 2u) << timeout_ms;
        EXPECT_DOUBLE_EQ(b.front(), 0.0001);
        EXPECT_EQ(b.back(), timeout_ms / 1000.0);
        for (std::size_t i = 1; i + 1 < b.size(); ++i)
            EXPECT_NEAR(b[i] / b[i - 1], 1.4, 0.02) << timeout_ms << " at " << b[i];
        // The grid ends within a step of half the time-out; then the time-out.
        const double before = b[b.size() - 2];
        EXPECT_LE(before, timeout_ms / 2000.0) << timeout_ms;
        EXPECT_GT(before * 1.42, timeout_ms / 2000.0) << timeout_ms;
    }
    EXPECT_EQ(rtt_buckets().size(), 27u);
    EXPECT_DOUBLE_EQ(rtt_buckets()[25], 0.45);
    // A steady 20 ms path: Prometheus interpolates within the bucket that holds 20 ms, and its
    // p95 stays within 10 % of the window's.
    const auto b = rtt_buckets();
    const auto upper = std::upper_bound(b.begin(), b.end(), 0.020);
    ASSERT_NE(upper, b.begin());
    const double p95 = *(upper - 1) + 0.95 * (*upper - *(upper - 1));
    EXPECT_NEAR(p95, 0.020, 0.002);
}

TEST(MetricsEndpoint, BucketLayoutsAreAscendingMilliseconds) {
    const std::pair<const char*, std::optional<std::vector<double>>> cases[] = {
        {"1,5,10,900", std::vector<double>{0.001, 0.005, 0.010, 0.900}},
        {"0.25", std::vector<double>{0.00025}},
        {"", std::nullopt},
        {"1,,5", std::nullopt},
        {"5,1", std::nullopt},
        {"1,1", std::nullopt},
        {"0,1", std::nullopt},
        {"-1", std::nullopt},
        {"1,5,", std::nullopt},
        {"1 ,5", std::nullopt},
        {"inf", std::nullopt},
        {"1ms", std::nullopt},
    };
    for (const auto& [text, bounds] : cases)
        EXPECT_EQ(metrics_buckets(text), bounds) << text;
}

TEST(MetricsEndpoint, BarePortsBindLoopbackAndOtherAddressesOnlyWhenGiven) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"9464", "127.0.0.1:9464"},
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"localhost:0", "127.0.0.1:0"},
        {"0.0.0.0:9464", "0.0.0.0:9464"},
        {"192.0.2.7:80", "192.0.2.7:80"},
        {"", std::nullopt},
        {"65536", std::nullopt},
        {"9464x", std::nullopt},
        {"-1", std::nullopt},
        {":9464", std::nullopt},
        {"example.com:9464", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:9464:1", std::nullopt},
    };
    for (const auto& [listen, bound] : cases)
        EXPECT_EQ(metrics_bind_address(listen), bound) << listen;
}

} // namespace
} // namespace corvane
