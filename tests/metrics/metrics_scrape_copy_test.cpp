// A scrape serves a copy: the text is rendered once per publish and served as is, compressed once
// for the clients that accept gzip; a hop's counters and its histogram come from one moment.
#include "app/metrics/http_request.h"
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/metrics_exporter.h"
#include "metrics_clients.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

namespace corvane {
namespace {

std::string inflated(const std::string& gz) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return {};
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int done = Z_OK;
    while (done == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        done = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return done == Z_STREAM_END ? out : "(not gzip)";
}

// The value of the series line that starts with `head` ("name{labels}"), or -1.
double value_of(const std::string& text, const std::string& head) {
    const auto at = text.find("\n" + head + " ");
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + head.size() + 2, nullptr);
}

MetricsSnapshot one_hop(std::int64_t received, int hops = 1, std::optional<int> alert = std::nullopt) {
    TargetView t;
    t.key = "192.0.2.9 [1]";
    t.host = "192.0.2.9";
    t.running = true;
    t.alert_hop_num = alert;
    for (int h = 1; h <= hops; ++h) {
        HopInfo hop{h, "192.0.2." + std::to_string(h), ""};
        t.hops.push_back(hop);
        ProbeStats stats;
        stats.sent_total = received;
        stats.recv_total = received;
        t.monitors.push_back({hop, stats, nullptr});
    }
    MetricsSnapshot s;
    s.targets = {t};
    return s;
}

TEST(MetricsScrape, CountersAndHistogramComeFromTheSameSnapshotWhileRoundsGoOn) {
    MetricsExporter exporter;
    const HopInfo hop{1, "192.0.2.1", ""};
    const auto sink = exporter.hop_round_sink("192.0.2.9 [1]", hop);
    // As a monitor does: the received counter first, then the round to its sinks.
    std::atomic<std::int64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread rounds([&] {
        while (!stop) {
            received.fetch_add(1);
            sink->add_round({}, {true, 40, {}, false, 40.25});
        }
    });
    const std::string id = "{target=\"192.0.2.9 [1]\",hop=\"1\",ip=\"192.0.2.1\"}";
    double last = 0;
    for (int i = 0; i < 200; ++i) {
        exporter.publish(std::make_shared<const MetricsSnapshot>(one_hop(received.load())));
        const std::string text = exporter.rendering()->text();
        const double counted = value_of(text, "corvane_hop_probes_received_total" + id);
        ASSERT_GE(counted, last);
        last = counted;
        EXPECT_EQ(value_of(text, "corvane_hop_rtt_seconds_count" + id), counted) << i;
        EXPECT_NEAR(value_of(text, "corvane_hop_rtt_seconds_sum" + id), counted * 0.04025, 1e-9 * (counted + 1));
    }
    stop = true;
    rounds.join();
    EXPECT_GT(last, 0);
}

TEST(MetricsScrape, RenderedOncePerPublishAndCompressedOnce) {
    MetricsExporter exporter;
    exporter.publish(std::make_shared<const MetricsSnapshot>(one_hop(3)));
    const auto first = exporter.rendering();
    EXPECT_EQ(exporter.rendering(), first);
    EXPECT_EQ(&first->gzip(), &exporter.rendering()->gzip());
    if (gzip_available()) {
        EXPECT_EQ(inflated(first->gzip()), first->text());
        EXPECT_LT(first->gzip().size(), first->text().size());
    } else {
        EXPECT_TRUE(first->gzip().empty());
    }
    EXPECT_NE(first->text().find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
    exporter.publish(std::make_shared<const MetricsSnapshot>(one_hop(4)));
    const auto second = exporter.rendering();
    EXPECT_NE(second, first);
    EXPECT_NE(second->text().find("corvane_hop_probes_received_total{target=\"192.0.2.9 [1]\",hop=\"1\",ip=\"192.0.2.1\"} 4\n"),
              std::string::npos);
}

TEST(MetricsScrape, KeyHopsKeepHistogramsOfTheDestinationAndTheAlertHopOnly) {
    for (const auto& [scope, expected] : {std::pair{MetricsHistograms::all, std::vector<int>{1, 2, 3, 4}},
                                          std::pair{MetricsHistograms::key_hops, std::vector<int>{2, 4}}}) {
        MetricsExporter exporter(CORVANE_VERSION, {}, CORVANE_REVISION, scope);
        for (int h = 1; h <= 4; ++h)
            exporter.hop_round_sink("192.0.2.9 [1]", {h, "192.0.2." + std::to_string(h), ""})
                ->add_round({}, {true, 5, {}});
        exporter.publish(std::make_shared<const MetricsSnapshot>(one_hop(1, 4, 2)));
        const std::string text = exposition_text(exporter.Collect());
        for (int h = 1; h <= 4; ++h) {
            const std::string id = "{target=\"192.0.2.9 [1]\",hop=\"" + std::to_string(h) + "\",ip=\"192.0.2." +
                                   std::to_string(h) + "\"}";
            const bool kept = std::find(expected.begin(), expected.end(), h) != expected.end();
            EXPECT_EQ(value_of(text, "corvane_hop_rtt_seconds_count" + id), kept ? 1 : -1) << h;
            EXPECT_EQ(value_of(text, "corvane_hop_probes_received_total" + id), 1) << h;
        }
    }
}

TEST(MetricsScrape, TextIsTheTextSerializersCharacterForCharacter) {
    using prometheus::ClientMetric;
    using prometheus::MetricFamily;
    using prometheus::MetricType;
    std::vector<MetricFamily> families(3);
    families[0].name = "g";
    families[0].help = "values of every kind";
    families[0].type = MetricType::Gauge;
    for (const double v : {0.0, 1.0, -2.5, 0.1 + 0.2, 1e-05, 0.000196, 123456789012345.0, 1e17, 9.0063,
                           std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 5e-324}) {
        ClientMetric m;
        m.label = {{"l", "a\\b\"c\nd"}, {"n", std::to_string(families[0].metric.size())}};
        m.gauge.value = v;
        families[0].metric.push_back(m);
    }
    families[0].metric.back().timestamp_ms = 1700000000123;
    families[1].name = "c";
    families[1].type = MetricType::Counter;
    families[1].metric.emplace_back().counter.value = 42;
    families[2].name = "h";
    families[2].help = "a histogram";
    families[2].type = MetricType::Histogram;
    ClientMetric h;
    h.label = {{"x", "y"}};
    h.histogram.sample_count = 7;
    h.histogram.sample_sum = 0.123;
    for (const double b : {0.0005, 0.00105, 0.9})
        h.histogram.bucket.push_back({static_cast<std::uint64_t>(b * 5), b});
    families[2].metric = {h, h};
    families[2].metric[1].histogram.bucket.push_back({7, std::numeric_limits<double>::infinity()});
    std::ostringstream theirs;
    prometheus::TextSerializer().Serialize(theirs, families);
    EXPECT_EQ(exposition_text(families), theirs.str());
}

TEST(MetricsScrape, AcceptEncodingDecidesOnGzip) {
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},          {"GZip", true},         {"deflate, gzip;q=0.5", true},
        {"x-gzip", true},        {"*", true},            {" gzip ; q=1 ", true},
        {"gzip;q=0", false},     {"gzip; q=0.000", false}, {"identity", false},
        {"", false},             {"gzipx", false},       {"br, deflate", false},
        {"gzip;q=0.001", true},  {"*;q=0", false},
    };
    for (const auto& [value, accepted] : cases)
        EXPECT_EQ(accepts_gzip(value), accepted) << value;
}

TEST(MetricsScrape, EndpointServesGzipToClientsThatAcceptItAndPlainToTheRest) {
    MetricsStart started = start_metrics_endpoint("127.0.0.1:0");
    ASSERT_TRUE(started.endpoint) << started.error;
    const std::string url = started.endpoint->url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    started.endpoint->sink()->publish(std::make_shared<const MetricsSnapshot>(one_hop(9)));

    const auto plain = test::exchange("127.0.0.1", port, nullptr, test::get_metrics());
    ASSERT_EQ(plain.status, 200) << plain.text;
    const auto head_end = plain.text.find("\r\n\r\n");
    const std::string plain_head = plain.text.substr(0, head_end), plain_body = plain.text.substr(head_end + 4);
    EXPECT_EQ(plain_head.find("Content-Encoding"), std::string::npos) << plain_head;
    EXPECT_NE(plain_head.find("Vary: Accept-Encoding"), std::string::npos) << plain_head;
    EXPECT_NE(plain_body.find("corvane_hop_probes_received_total{target=\"192.0.2.9 [1]\",hop=\"1\",ip=\"192.0.2.1\"} 9\n"),
              std::string::npos);

    const auto packed = test::exchange("127.0.0.1", port, nullptr, test::get_metrics("Accept-Encoding: gzip\r\n"));
    ASSERT_EQ(packed.status, 200);
    const auto packed_end = packed.text.find("\r\n\r\n");
    const std::string head = packed.text.substr(0, packed_end), body = packed.text.substr(packed_end + 4);
    EXPECT_NE(head.find("Vary: Accept-Encoding"), std::string::npos) << head;
    if (!gzip_available())
        GTEST_SKIP() << "this build serves the metrics plain";
    EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    // The same rendering: the process figures in it too.
    EXPECT_EQ(inflated(body), plain_body);
}

} // namespace
} // namespace corvane
