// The report's picture as SVG, drawn without Qt: loss in the columns of its seconds and in its row
// only, SIP probes in rows of their own after the hops, marks at their moment, every title
// escaped; and the whole report written from a database: the summary first, SIP probes with their
// figures, the analysis entries folded to changes of verdict with their markup rendered.
#include "core/report/report_writer.h"
#include "core/report/timeline_svg.h"

#include "support/common/analysis_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace corvane {
namespace {

using test::ManualClock;
using test::TempDir;

constexpr std::int64_t kFrom = 1'765'000'000;

// One round a second over [from, to), replies of 20–30 ms, all lost in [lost_from, lost_to).
SeriesRange one_a_second(std::int64_t from, std::int64_t to, std::int64_t lost_from, std::int64_t lost_to) {
    SampleSeries s;
    for (std::int64_t t = from; t < to; ++t) {
        const bool lost = t >= lost_from && t < lost_to;
        s.append(t, !lost, lost ? std::nullopt : std::optional<std::int64_t>(20 + t % 11));
    }
    return s.copy_range(from, to);
}

// The rows of a picture: each row's SVG, by its place.
std::vector<std::string> rows_of(const std::string& svg) {
    std::vector<std::string> rows;
    const std::string open = "<g class=\"row\"";
    for (auto at = svg.find(open); at != std::string::npos;) {
        const auto next = svg.find(open, at + 1);
        rows.push_back(svg.substr(at, std::min(next, svg.find("<g class=\"time-labels\">", at)) - at));
        at = next;
    }
    return rows;
}

// The x columns covered by the rectangles of a row's loss group.
std::set<int> loss_columns(const std::string& row) {
    std::set<int> xs;
    const auto begin = row.find("<g class=\"loss\">"), end = row.find("</g>", begin);
    for (auto at = row.find("<rect x=\"", begin); at < end; at = row.find("<rect x=\"", at + 1)) {
        const int x = std::atoi(row.c_str() + at + 9);
        const int w = std::atoi(row.c_str() + row.find("width=\"", at) + 7);
        for (int i = 0; i < w; ++i)
            xs.insert(x + i);
    }
    return xs;
}

TEST(TimelineSvg, LossInTheColumnsOfItsSecondsAndSipRowsAfterTheHops) {
    const std::int64_t to = kFrom + 60;
    std::vector<PlotRow> rows(3);
    rows[0] = {"#1  192.0.2.1  <script>alert(1)</script>", 1, one_a_second(kFrom, to, 0, 0), {}, {}, {}};
    rows[1] = {"#2  203.0.113.10", 2, one_a_second(kFrom, to, kFrom + 20, kFrom + 30), {kFrom + 25}, {}, {}};
    rows[2] = {"SIP UDP 203.0.113.10:5060", 0, one_a_second(kFrom, to, kFrom + 40, kFrom + 50), {}, {}, {}};
    // Given out of order: the SIP probe still comes after the hops.
    std::swap(rows[1], rows[2]);
    const std::string svg = timeline_rows_svg("t <1> & \"x\"", rows, kFrom, to, 1200);

    for (const char* raw : {"<script", "<1>", "& \""})
        EXPECT_EQ(svg.find(raw), std::string::npos) << raw;
    EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(svg.find("t &lt;1&gt; &amp; &quot;x&quot;"), std::string::npos);
    EXPECT_NE(svg.find("SIP answer time"), std::string::npos);
    for (const char* external : {"href", "http:", "url(", "<image", "<script"})
        EXPECT_EQ(svg.find(external), std::string::npos) << external;

    const std::vector<std::string> drawn = rows_of(svg);
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_NE(drawn[0].find("data-hop=\"1\""), std::string::npos);
    EXPECT_NE(drawn[1].find("data-hop=\"2\""), std::string::npos);
    EXPECT_NE(drawn[2].find("data-hop=\"0\""), std::string::npos);
    const int width = 1200 - PLOT_LABEL_WIDTH - 10;
    const auto expected = [&](std::int64_t lost_from, std::int64_t lost_to) {
        std::set<int> xs;
        for (int c = plot_column_of(kFrom, to, width, lost_from);
             c < plot_column_of(kFrom, to, width, lost_to); ++c)
            xs.insert(PLOT_LABEL_WIDTH + c);
        return xs;
    };
    EXPECT_TRUE(loss_columns(drawn[0]).empty());
    EXPECT_EQ(loss_columns(drawn[1]), expected(kFrom + 20, kFrom + 30));
    EXPECT_EQ(loss_columns(drawn[2]), expected(kFrom + 40, kFrom + 50));
    for (const std::string& row : drawn)
        EXPECT_NE(row.find("<polyline class=\"mean\""), std::string::npos);
    // The alert's mark in the column of its second, in its row only.
    const std::string alert_x =
        std::to_string(PLOT_LABEL_WIDTH + plot_column_of(kFrom, to, width, kFrom + 25));
    EXPECT_NE(drawn[1].find("<polygon class=\"alert\" fill=\"#ff7f0e\" points=\""), std::string::npos);
    EXPECT_NE(drawn[1].find("x1=\"" + alert_x + ".5\""), std::string::npos) << alert_x;
    EXPECT_EQ(drawn[0].find("class=\"alert\""), std::string::npos);
    EXPECT_EQ(drawn[2].find("class=\"alert\""), std::string::npos);

    // Nothing recorded still gives a picture that says so.
    EXPECT_NE(timeline_rows_svg("x", {}, kFrom, to).find("Nothing recorded in this range."),
              std::string::npos);
}

// A column's band and mean are the times as measured: a sub-millisecond path is not drawn at 0 ms.
TEST(TimelineSvg, ColumnsTakeTheMeasuredTimes) {
    SampleSeries s;
    for (std::int64_t t = kFrom; t < kFrom + 10; ++t)
        s.append(t, true, 0, t % 2 ? 0.6 : 0.3);
    const std::vector<PlotColumn> cols = plot_columns(s.copy_range(kFrom, kFrom + 10), kFrom, kFrom + 10, 1);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].timed, 10);
    EXPECT_NEAR(cols[0].min, 0.3, 0.005);
    EXPECT_NEAR(cols[0].max, 0.6, 0.005);
    ASSERT_TRUE(cols[0].mean());
    EXPECT_NEAR(*cols[0].mean(), 0.45, 0.005);
}

TEST(ReportText, MarkupVerdictsAndFoldedEntries) {
    const std::pair<const char*, const char*> markup[] = {
        {"Loss only near destination \xE2\x86\x92 **Remote provider/host** issue.",
         "Loss only near destination \xE2\x86\x92 <strong>Remote provider/host</strong> issue."},
        {"**a** and **b**", "<strong>a</strong> and <strong>b</strong>"},
        {"**<b>**", "<strong>&lt;b&gt;</strong>"},
        {"one ** alone", "one ** alone"},
        {"", ""}};
    for (const auto& [in, out] : markup)
        EXPECT_EQ(markup_html(in), out) << in;
    EXPECT_EQ(verdict_of("Path: Alert hop loss 25.0% (thr 10.0%).; Voice impact: Bad."),
              "Path: Alert hop loss #% (thr #%).; Voice impact: Bad.");
    EXPECT_EQ(verdict_of("Hop #3 203.0.113.10 at 1."), "Hop ## 203.0.113.10 at #.");

    const auto analysis = [](std::int64_t at, const std::string& loss, const char* voice) {
        return HistoryEvent{"k",
                            "h",
                            at,
                            "analysis",
                            0,
                            "",
                            "Path: Alert hop loss " + loss + "% (thr 10.0%).; Voice impact: " + voice +
                                "; Browsing impact: Normal."};
    };
    const std::vector<HistoryEvent> events = {
        analysis(1, "25.0", "Bad."),
        analysis(2, "26.7", "Bad."),
        {"k", "h", 3, "analysis", 0, "", "[ICMP ALERT] k \xE2\x80\x94 Hop #3 \xE2\x80\x94 Loss 26.7%"},
        {"k", "h", 3, "alert", 0, "203.0.113.10", ""},
        analysis(4, "28.3", "Bad."),
        analysis(5, "3.3", "Poor."),
        analysis(6, "25.0", "Bad."),
    };
    const std::vector<ReportEntry> rows = report_entries(events);
    std::vector<std::string> got;
    for (const ReportEntry& r : rows)
        got.push_back(std::to_string(r.event.second) + "+" + std::to_string(r.repeats) + "@" +
                      std::to_string(r.last));
    // The third figure of the first verdict folds into its row across the alert line; a verdict
    // that comes back after another is a change again.
    EXPECT_EQ(got, (std::vector<std::string>{"1+2@4", "3+0@3", "3+0@3", "5+0@5", "6+0@6"}));
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReportWriter, SummaryFirstSipProbesWithTheirFiguresAndFoldedEntries) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    TempDir dir;
    const std::string db = (dir.path() / "history.db").string(), out = (dir.path() / "report.html").string();
    ManualClock clock{1'700'000'040.0};
    const std::int64_t t0 = epoch_second(clock.now());
    const std::string key = "203.0.113.10 [1]", host = "203.0.113.10", sip = "SIP UDP 203.0.113.10:5060";
    {
        HistoryOptions o;
        o.path = db;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        auto hop1 = store->sink({key, host, "192.0.2.1", 1});
        auto hop2 = store->sink({key, host, "203.0.113.10", 2});
        auto probe = store->sink({key, host, sip, 0});
        store->add_event({key, host, t0, "path", 0, "",
                          path_event_text({"Auto",
                                           "",
                                           {{1, "192.0.2.1", "gw", "", ""},
                                            {2, "203.0.113.10", "", "64501", "Far <Net>"}}})});
        for (int i = 0; i < 120; ++i) {
            hop1->add_round(clock.now(), {true, 4, {}});
            hop2->add_round(clock.now(), {true, 30, {}});
            // The SIP server leaves every OPTIONS unanswered from 60 s to 90 s.
            const bool answered = i < 60 || i >= 90;
            probe->add_round(clock.now(),
                             {answered, answered ? std::optional<std::int64_t>(12) : std::nullopt, {}});
            clock.advance(1.0);
        }
        store->add_event(
            {key, host, t0 + 62, "analysis", 0, "",
             "Path: Alert hop loss 0.0% (thr 10.0%).; Voice impact: **Good.**; Browsing impact: Normal."});
        store->add_event(
            {key, host, t0 + 63, "analysis", 0, "",
             "Path: Alert hop loss 1.7% (thr 10.0%).; Voice impact: **Good.**; Browsing impact: Normal."});
        store->add_event({key, host, t0 + 70, "alert", 0, sip, ""});
        store->add_event({key, host, t0 + 95, "resolved", 0, sip, ""});
        store->flush();
    }
    const auto failed = write_report_html(db, key, t0, t0 + 120, out);
    ASSERT_FALSE(failed) << *failed;
    const std::string html = read_text(out);

    const auto summary = html.find("<h2>Summary</h2>");
    ASSERT_NE(summary, std::string::npos);
    EXPECT_LT(summary, html.find("<h2>Target</h2>"));
    const auto episode = html.find("<tr class=\"incident-alert\">");
    ASSERT_NE(episode, std::string::npos) << html;
    const std::string row = html.substr(episode, html.find("</tr>", episode) - episode);
    EXPECT_NE(row.find("<td>25 s</td>"), std::string::npos) << row;
    EXPECT_NE(row.find("Alert on " + sip), std::string::npos) << row;
    EXPECT_NE(row.find("83.3 %"), std::string::npos)
        << "the worst minute of the SIP probe (30 of 36): " << row;

    // The SIP probe in the path table after the hops, with its own figures, and in the picture
    // after the hops.
    const auto path_table = html.find("<table class=\"path\">");
    ASSERT_NE(path_table, std::string::npos);
    const auto sip_row = html.find("<tr class=\"sip lossy\"><td>SIP</td><td colspan=\"4\">" + sip +
                                       "</td><td class=\"num\">120</td><td class=\"num\">30</td>"
                                       "<td class=\"num loss\">25.0</td><td class=\"num\">12.0</td>",
                                   path_table);
    ASSERT_NE(sip_row, std::string::npos) << html.substr(path_table, 1200);
    EXPECT_LT(html.find("<td class=\"num\">2</td><td>203.0.113.10</td>", path_table), sip_row);
    EXPECT_LT(sip_row, html.find("</table>", path_table));
    EXPECT_NE(html.find("Far &lt;Net&gt;"), std::string::npos);
    const auto svg_at = html.find("<svg class=\"timeline\"");
    ASSERT_NE(svg_at, std::string::npos);
    const std::vector<std::string> drawn = rows_of(html.substr(svg_at));
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_NE(drawn[2].find("data-hop=\"0\" data-title=\"" + sip + "\""), std::string::npos);
    EXPECT_FALSE(loss_columns(drawn[2]).empty());
    EXPECT_TRUE(loss_columns(drawn[1]).empty());

    // Two analysis texts with one verdict: one row that counts the second; the markup rendered.
    EXPECT_NE(
        html.find("1 more entry with the same verdict and other figures, until " + iso_local_time(t0 + 63)),
        std::string::npos);
    EXPECT_EQ(html.find("1.7% (thr"), std::string::npos);
    EXPECT_EQ(html.find("**"), std::string::npos);
    EXPECT_NE(html.find("<strong>Good.</strong>"), std::string::npos);
}

} // namespace
} // namespace corvane
