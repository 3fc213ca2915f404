// The "Incidents" list over a history database: an alert episode and a route change listed with
// their figures, and "Save Report…" writing the chosen incident's report (a margin either side)
// or, with none chosen, the last day's.
#include "gui_test_env.h"

#include "support/common/analysis_support.h"
#include "ui/panes/incidents_pane.h"
#include "ui/timeline_render.h"

#include <QDateTime>
#include <QPushButton>
#include <QTreeWidget>

#include <fstream>
#include <sstream>

using namespace corvane;

namespace {

// The test writes 400 seconds of made-up history through a store, lets go of that store, then has
// the pane read the same file back. The pane's clock, status messages and save-path chooser are
// replaced by lambdas, so the expected times are exact and the save path comes from the test.
TEST(IncidentsPane, ListsEpisodesAndSavesTheChosenOnesReport) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    test::TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    test::ManualClock clock{1'765'000'020.0};
    const std::int64_t t0 = epoch_second(clock.now());
    const std::string key = "203.0.113.10 [1]", host = "203.0.113.10";
    const PathRecord route{"Auto",
                           "",
                           {{1, "192.0.2.1", "", "", ""},
                            {2, "198.51.100.2", "", "64500", "Transit"},
                            {3, "203.0.113.10", "", "64501", "Far Net"}}};
    {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        std::vector<std::shared_ptr<RoundSink>> sinks;
        for (const PathHop& h : route.hops)
            sinks.push_back(store->sink({key, host, h.ip, h.hop}));
        // Far Net enters the database through this event alone, so the organisation shown in the
        // list and in the report must come from the recorded path.
        store->add_event({key, host, t0, "path", 0, "", path_event_text(route)});
        // The server loses every round in [60, 180); the hops before it nothing.
        for (std::int64_t t = 0; t < 400; ++t) {
            for (std::size_t k = 0; k < sinks.size(); ++k) {
                // k counts from 0, so k < 2 means hops #1 and #2. Hop #3 loses the 120 rounds from
                // t = 60 to t = 179.
                const bool ok = k < 2 || t < 60 || t >= 180;
                sinks[k]->add_round(clock.now(),
                                    {ok, ok ? std::optional<std::int64_t>(20) : std::nullopt, {}});
            }
            // The clock moves once all three hops have their round, so they share each second;
            // after the loop it stands at t0 + 400.
            clock.advance(1.0);
        }
        store->add_event({key, host, t0 + 100, "alert", 0, host, ""});
        store->add_event({key, host, t0 + 100, "analysis", 0, "", "Loss only near destination"});
        store->add_event({key, host, t0 + 200, "resolved", 0, host, ""});
        store->add_event(
            {key, host, t0 + 300, "route", 0, "", "Route changed: #2 198.51.100.2 -> 198.51.100.6."});
        store->flush();
    }
    const std::int64_t present = t0 + 400;

    IncidentsPane pane;
    pane.now = [&] { return present; };
    std::vector<QString> said;
    pane.report = [&](const QString& text) { said.push_back(text); };
    int flushed = 0;
    pane.before_read = [&] { ++flushed; };
    pane.set_history_file(path);
    pane.show_target(key);
    // The alert, analysis and resolved events make one row and the route change the other, hence
    // two. The read finishes while events are processed, and the rows are indexed below, so a
    // timeout has to end the test here.
    ASSERT_TRUE(test::wait_with_events([&] { return !pane.reading() && pane.list->topLevelItemCount() == 2; },
                                       std::chrono::seconds(30)));
    EXPECT_GT(flushed, 0);
    auto cells = [&](int row) {
        QStringList c;
        for (int i = 0; i < pane.list->columnCount(); ++i)
            c << pane.list->topLevelItem(row)->text(i);
        return c;
    };
    const auto when = [](std::int64_t t) {
        return QDateTime::fromSecsSinceEpoch(t).toString("MM-dd HH:mm:ss");
    };
    // The duration is 200 - 100 = 100 seconds. The loss is not the plain share over the episode,
    // which would be 80 of its 100 rounds.
    EXPECT_EQ(cells(0), (QStringList{when(t0 + 100), when(t0 + 200), "1 min 40 s", "100.0 %",
                                     "#3 203.0.113.10 (Far Net)", "#3 203.0.113.10 (Far Net)"}));
    EXPECT_EQ(cells(1)[0], when(t0 + 300));
    EXPECT_EQ(pane.list->topLevelItem(0)->toolTip(0), timeline_time_text(t0 + 100));
    EXPECT_EQ(cells(1)[5], "Route changed: #2 198.51.100.2 -> 198.51.100.6.");

    // The chosen episode's report: five minutes either side, as far as the present.
    const std::string out = (dir.path() / "incident.html").string();
    QString suggested;
    pane.pick_save_path = [&](QWidget*, const QString& name) {
        suggested = name;
        return QString::fromStdString(out);
    };
    pane.list->setCurrentItem(pane.list->topLevelItem(0));
    const auto request = pane.report_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->from, t0 + 100 - 300);
    // Five minutes after the episode's end would be t0 + 500, past the present at t0 + 400, so the
    // range is cut to one second beyond the present.
    EXPECT_EQ(request->to, present + 1);
    pane.b_save->click();
    // No events are processed after the click, so the save must have reported by the time click()
    // returns. The check also guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "Saved report to " + QString::fromStdString(out));
    EXPECT_TRUE(suggested.startsWith("corvane-report-203.0.113.10-")) << suggested.toStdString();
    std::ifstream in(out);
    std::stringstream html;
    html << in.rdbuf();
    EXPECT_NE(html.str().find("<h1>Corvane report: 203.0.113.10 [1]</h1>"), std::string::npos);
    EXPECT_NE(html.str().find(iso_local_time(t0 - 200)), std::string::npos) << "the report's start";
    EXPECT_NE(html.str().find("Loss only near destination"), std::string::npos);
    EXPECT_NE(html.str().find("<td>Far Net</td>"), std::string::npos);

    // None chosen: the last day.
    pane.list->setCurrentItem(nullptr);
    EXPECT_EQ(pane.report_request()->from, present - 86400);
    // Another target: its list, empty here.
    pane.show_target("198.51.100.99 [2]");
    // An empty list is the expected result, so only the end of the read can be waited for, not a
    // row count.
    ASSERT_TRUE(test::wait_with_events([&] { return !pane.reading(); }, std::chrono::seconds(30)));
    EXPECT_EQ(pane.list->topLevelItemCount(), 0);
}

} // namespace

// This expands to the program's main, so it has to stand outside every namespace and only once per
// test program.
CORVANE_GUI_TEST_MAIN()
