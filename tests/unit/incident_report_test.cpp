// The report's data and HTML: events kept beside the rounds and read back by range, the path
// with AS and organisation, each hop's figures, and every outside string escaped.
#include "core/platform/base64.h"
#include "core/report/incident_report.h"
#include "core/report/incidents.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::ManualClock;
using test::TempDir;

TEST(IncidentReport, EventsAndRoundsReadBackAsTheReportsData) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    ManualClock clock{1'700'000'000.0};
    const std::int64_t t0 = epoch_second(clock.now());
    const std::string key = "203.0.113.10 [1]", host = "203.0.113.10";
    PathRecord old_path{"Voice", "192.0.2.2", {{1, "192.0.2.1", "gw", "64500", "Example Net"}}};
    PathRecord new_path = old_path;
    new_path.hops.push_back({2, "203.0.113.10", "", "64501", "Far <Org> & Co"});
    {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        auto hop1 = store->sink({key, host, "192.0.2.1", 1});
        auto hop2 = store->sink({key, host, "203.0.113.10", 2});
        store->add_event({key, host, t0, "path", 0, "", path_event_text(old_path)});
        store->add_event({key, host, t0 + 5, "analysis", 0, "", "No loss."});
        store->add_event({"other [2]", "other", t0 + 6, "analysis", 0, "", "Not this target."});
        // 20 rounds at each hop; the second hop loses 5 of them (from its 10th round on).
        for (int i = 0; i < 20; ++i) {
            hop1->add_round(clock.now(), {true, 4 + i % 3, {}});
            const bool ok = i < 10 || i >= 15;
            hop2->add_round(clock.now(), {ok, ok ? std::optional<std::int64_t>(30) : std::nullopt, {}});
            clock.advance(1.0);
        }
        store->add_event({key, host, t0 + 12, "alert", 0, "203.0.113.10", ""});
        store->add_event({key, host, t0 + 13, "path", 0, "", path_event_text(new_path)});
        store->add_event({key, host, t0 + 30, "analysis", 0, "", "After the range."});
        store->flush();
    }

    // From t0 + 1: the path before the range, then the range's events as they happened.
    const HistoryEvents ev = read_events(path, host, t0 + 1, t0 + 20);
    ASSERT_TRUE(ev.error.empty()) << ev.error;
    std::vector<std::string> kinds;
    for (const HistoryEvent& e : ev.events)
        kinds.push_back(e.kind + "@" + std::to_string(e.second - t0));
    EXPECT_EQ(kinds, (std::vector<std::string>{"path@0", "analysis@5", "alert@12", "path@13"}));

    std::string error;
    const auto d = read_report_data(path, key, t0, t0 + 20, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->key, key);
    EXPECT_EQ(d->host, host);
    ASSERT_TRUE(d->path);
    EXPECT_EQ(*d->path, new_path) << "the path as it stood at the end of the range";
    EXPECT_EQ(d->path_second, t0 + 13);
    ASSERT_EQ(d->hops.size(), 2u);
    EXPECT_EQ(d->hops[0].rounds, 20);
    EXPECT_EQ(d->hops[0].lost, 0);
    EXPECT_EQ(d->hops[0].min_ms, 4);
    EXPECT_EQ(d->hops[0].max_ms, 6);
    EXPECT_EQ(d->hops[1].rounds, 20);
    EXPECT_EQ(d->hops[1].lost, 5);
    EXPECT_EQ(d->hops[1].mean_ms, 30.0);
    ASSERT_EQ(d->events.size(), 2u) << "the analysis entry and the alert; paths are not entries";
    EXPECT_EQ(d->events[1].kind, "alert");

    // A range with nothing of the target, and a database that is not there.
    EXPECT_TRUE(read_report_data(path, "198.51.100.99", t0, t0 + 20)->key.empty());
    EXPECT_FALSE(read_report_data((dir.path() / "none.db").string(), key, t0, t0 + 20, &error));
    EXPECT_NE(error.find("none.db"), std::string::npos) << error;
}

// A sub-millisecond path measured finer than whole milliseconds: the report's mean, least and
// greatest time are the measured ones, not 0 ms.
TEST(IncidentReport, FiguresAreTheMeasuredTimes) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    ManualClock clock{1'700'000'000.0};
    const std::int64_t t0 = epoch_second(clock.now());
    const std::string key = "192.0.2.1 [1]", host = "192.0.2.1";
    {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        auto hop1 = store->sink({key, host, "192.0.2.1", 1});
        store->add_event({key, host, t0, "path", 0, "", path_event_text({"Auto", "", {{1, "192.0.2.1", "", "", ""}}})});
        for (int i = 0; i < 10; ++i) {
            hop1->add_round(clock.now(), ProbeSample{true, 0, {}, false, i % 2 ? 0.6 : 0.3});
            clock.advance(1.0);
        }
        store->flush();
    }
    const auto d = read_report_data(path, key, t0, t0 + 10);
    ASSERT_TRUE(d && d->hops.size() == 1u);
    const HopFigures& f = d->hops[0];
    ASSERT_TRUE(f.mean_ms && f.min_exact_ms && f.max_exact_ms);
    EXPECT_NEAR(*f.mean_ms, 0.45, 0.005);
    EXPECT_NEAR(*f.min_exact_ms, 0.3, 0.005);
    EXPECT_NEAR(*f.max_exact_ms, 0.6, 0.005);
    const std::string html = report_html(*d, "", {});
    EXPECT_NE(html.find("<td class=\"num\">0.5</td><td class=\"num\">0.3</td><td class=\"num\">0.6</td>"),
              std::string::npos)
        << html;
}

TEST(IncidentReport, HtmlEscapesEveryOutsideStringAndEmbedsThePicture) {
    ReportData d;
    d.target = d.key = "evil\"<host> [1]";
    d.host = "evil\"<host>";
    d.from = 1'700'000'000;
    d.to = d.from + 600;
    d.made = d.to;
    d.path =
        PathRecord{"Internet",
                   "198.51.100.7",
                   {{1, "192.0.2.1", "<img src=x onerror=alert(1)>", "64500", "<script>alert(1)</script>"},
                    {2, "203.0.113.10", "", "", ""}}};
    d.path_second = d.from;
    d.hops = {{1, "192.0.2.1", 100, 0, 5.0, 4, 7, {}, {}}, {2, "203.0.113.10", 100, 25, 31.5, 28, 40, {}, {}}};
    d.events = {{d.key, d.host, d.from + 60, "analysis", 0, "", "Loss <b>starts</b> at hop #2 & beyond"},
                {d.key, d.host, d.from + 61, "alert", 0, "203.0.113.10", ""}};
    const std::string svg = "<svg class=\"timeline\"></svg>";
    const std::string html = report_html(d, svg, {});

    for (const char* raw : {"<script", "<img src=x", "<b>", "<host>", "onerror=alert(1)>"})
        EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    for (const char* escaped :
         {"&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(1)&gt;",
          "Loss &lt;b&gt;starts&lt;/b&gt; at hop #2 &amp; beyond", "evil&quot;&lt;host&gt;"})
        EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
    // AS and organisation, the loss figure of each hop, the network with its source address.
    EXPECT_NE(html.find("<td>AS64500</td>"), std::string::npos);
    EXPECT_NE(html.find("<tr class=\"lossy\"><td class=\"num\">2</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"num loss\">25.0</td>"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"num loss\">0.0</td>"), std::string::npos);
    EXPECT_NE(html.find("Internet (source address 198.51.100.7)"), std::string::npos);
    EXPECT_NE(html.find(iso_local_time(d.from)), std::string::npos);
    EXPECT_NE(html.find("Alert fired on 203.0.113.10"), std::string::npos);
    // The picture inline, nothing fetched from elsewhere.
    EXPECT_NE(html.find("<figure>" + svg + "</figure>"), std::string::npos);
    for (const char* external : {"http:", "https:", "<link", "@import", "url(", " src=\"", " href=\""})
        EXPECT_EQ(html.find(external), std::string::npos) << external;
}

TEST(IncidentReport, Base64AndPathTextRoundTrip) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64(in), out) << in;
    const PathRecord p{
        "Auto", "", {{1, "192.0.2.1", "a\"b", "1", "Org \xE2\x80\x94 Net"}, {3, "", "", "", ""}}};
    EXPECT_EQ(parse_path_event(path_event_text(p)), p);
    for (const char* bad : {"", "[]", "{\"hops\": 3}", "{\"hops\": [{\"ip\": \"x\"}]}", "not json"})
        EXPECT_FALSE(parse_path_event(bad)) << bad;
}

// Incidents: an alert episode from its alert to its end (reminders and a route change within it
// belong to it), a route change outside any episode, an episode still open; the alert hop, its
// worst minute, and the first hop whose loss comes near the alert hop's.
TEST(Incidents, EpisodesAndRouteChangesWithTheirFigures) {
    const std::int64_t t0 = 1'700'000'040; // on a whole minute
    ReportData d;
    d.key = "203.0.113.10 [1]";
    d.path = PathRecord{"Auto",
                        "",
                        {{1, "192.0.2.1", "", "", ""},
                         {2, "198.51.100.2", "", "64500", "Transit"},
                         {3, "203.0.113.10", "", "64501", "Far"}}};
    auto ev = [&](std::int64_t at, const char* kind, const char* name, const char* text) {
        d.events.push_back({d.key, "203.0.113.10", t0 + at, kind, 0, name, text});
    };
    ev(100, "alert", "203.0.113.10", "");
    ev(130, "alert", "203.0.113.10", ""); // a reminder
    ev(140, "route", "", "Route changed within the episode.");
    ev(200, "resolved", "203.0.113.10", "");
    ev(300, "route", "", "Route changed: #2 198.51.100.2 -> 198.51.100.6.");
    ev(400, "alert", "203.0.113.10", "");
    // One round a second from t0 to t0 + 420. Hop 2 loses every 2nd round in [60, 180); the
    // server loses every 2nd round there and every round in the minute [120, 180).
    std::vector<HistoryRow> rows;
    for (int hop = 1; hop <= 3; ++hop)
        for (std::int64_t t = 0; t < 420; ++t) {
            bool lost = false;
            if (hop == 2)
                lost = t >= 60 && t < 180 && t % 2 == 0;
            if (hop == 3)
                lost = (t >= 60 && t < 180 && t % 2 == 0) || (t >= 120 && t < 180);
            HistoryRow r;
            r.series = {d.key, "203.0.113.10", d.path->hops[static_cast<std::size_t>(hop - 1)].ip, hop};
            r.second = t0 + t;
            r.rounds = 1;
            r.lost = lost ? 1 : 0;
            rows.push_back(r);
        }
    const auto incidents = build_incidents(d, rows, t0 + 420);
    ASSERT_EQ(incidents.size(), 3u);

    const Incident& first = incidents[0];
    EXPECT_EQ(first.kind, "alert");
    EXPECT_EQ(first.start, t0 + 100);
    EXPECT_EQ(first.end, t0 + 200);
    ASSERT_TRUE(first.alert_hop);
    EXPECT_EQ(first.alert_hop->hop, 3);
    EXPECT_EQ(first.worst_loss_pc, 100.0);
    ASSERT_TRUE(first.loss_began);
    EXPECT_EQ(first.loss_began->hop, 2) << "hop 2 loses more than half the server's share";

    EXPECT_EQ(incidents[1].kind, "route");
    EXPECT_EQ(incidents[1].start, t0 + 300);
    EXPECT_EQ(incidents[1].text, "Route changed: #2 198.51.100.2 -> 198.51.100.6.");

    EXPECT_EQ(incidents[2].kind, "alert");
    EXPECT_FALSE(incidents[2].end) << "still open";
    EXPECT_EQ(incidents[2].worst_loss_pc, 0.0);
    EXPECT_FALSE(incidents[2].loss_began) << "no loss, so no hop where it began";

    const std::pair<std::int64_t, const char*> durations[] = {
        {0, "0 s"}, {59, "59 s"}, {200, "3 min 20 s"}, {3900, "1 h 05 min"}};
    for (const auto& [s, text] : durations)
        EXPECT_EQ(duration_text(s), text);
}

} // namespace
} // namespace corvane
