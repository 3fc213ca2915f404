// The timeline pane over the history database: days and earlier runs the database
// holds (minutes before its kept seconds, seconds after) drawn beside the rounds in memory.
#include "gui_test_env.h"

#include "core/history/history_db.h"
#include "support/common/analysis_support.h"
#include "ui/panes/report_save.h"
#include "ui/panes/timeline_pane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QStandardPaths>

using namespace corvane;

namespace {

// Whether column x of the plot holds the colour anywhere from top to bottom.
bool column_has(const QImage& img, const QRect& plot, int x, const QColor& color) {
    for (int y = plot.top(); y <= plot.bottom(); ++y)
        if (img.pixelColor(x, y) == color)
            return true;
    return false;
}

TEST(TimelinePane, SevenDaysDrawTheRoundsOfTheDatabaseAndOfMemory) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    test::TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    test::ManualClock clock{1'764'999'960.0}; // on a whole minute
    const std::int64_t t0 = epoch_second(clock.now());
    const HistorySeries hop{"192.0.2.1 [1]", "192.0.2.1", "198.51.100.1", 3};
    // Six days of one round a minute at 40 ms, the first four hours of the second day lost.
    const std::int64_t lost_from = t0 + 86400, lost_to = lost_from + 4 * 3600, days_end = t0 + 6 * 86400;
    {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        auto sink = store->sink(hop);
        for (std::int64_t t = t0; t < days_end; t += 60) {
            const bool ok = t < lost_from || t >= lost_to;
            sink->add_round(clock.now(), {ok, ok ? std::optional<std::int64_t>(40) : std::nullopt, {}});
            clock.advance(60.0);
        }
        clock.advance(3600.0);
        store->flush();
        store->purge();
        ASSERT_EQ(read_history(path, hop.target, t0, t0 + 60).rows.at(0).period, 60)
            << "the first days are minutes only";
    }
    // A round in memory now, at 90 ms.
    SampleHistory memory(&clock.mono());
    memory.series(hop.target, hop.hop, hop.name)->add_round(clock.now(), {true, 90, {}});
    const std::int64_t present = epoch_second(clock.now());

    TimelinePane pane;
    pane.now = [&] { return present; };
    pane.resize(1000, 300);
    pane.set_history_file(path);
    pane.show_strips(&memory, hop.target, {{hop.hop, hop.name, "hop 3"}});
    pane.cb_scale->setCurrentText("7 d");
    const TimelineView v = pane.view();
    ASSERT_EQ(v.to - v.from, 7 * 86400);
    ASSERT_LT(v.from, t0);

    // The strip holds what the database and memory hold once the read on the worker has landed.
    struct Count {
        int rounds = 0, lost = 0, lost_outside = 0;
        std::optional<std::int64_t> now_rtt;
    };
    auto count = [&] {
        Count c;
        const SeriesRange& r = pane.strips().at(0).range;
        for (std::size_t i = 0; i < r.seconds.size(); ++i) {
            const std::int64_t t = r.first + static_cast<std::int64_t>(i);
            c.rounds += r.seconds[i].rounds();
            c.lost += r.seconds[i].lost();
            if (r.seconds[i].lost() && (t < lost_from || t >= lost_to))
                ++c.lost_outside;
            if (t == present)
                c.now_rtt = r.seconds[i].rtt();
        }
        return c;
    };
    ASSERT_TRUE(test::wait_with_events([&] { return !pane.reading() && count().rounds > 1; },
                                       std::chrono::seconds(30)));
    const Count c = count();
    EXPECT_EQ(c.rounds, 6 * 1440 + 1);
    EXPECT_EQ(c.lost, 4 * 60);
    EXPECT_EQ(c.lost_outside, 0);
    EXPECT_EQ(c.now_rtt, 90);

    // Drawn: loss in the columns of the lost hours only, the reply band elsewhere.
    const int width = 1000;
    const QImage img = timeline_image("192.0.2.1", pane.strips(), v, width);
    const QRect plot = timeline_plot_area(timeline_image_strip_rect(0, width));
    auto x_of = [&](std::int64_t t) { return plot.left() + timeline_column_of(v, plot.width(), t); };
    for (int x = x_of(lost_from) + 1; x < x_of(lost_to) - 1; ++x)
        EXPECT_TRUE(column_has(img, plot, x, TIMELINE_LOSS_COLOR)) << "column " << x;
    for (const std::int64_t t : {t0 + 3600, t0 + 3 * 86400, t0 + 5 * 86400 + 3600}) {
        EXPECT_FALSE(column_has(img, plot, x_of(t), TIMELINE_LOSS_COLOR)) << t;
        EXPECT_TRUE(column_has(img, plot, x_of(t), TIMELINE_MEAN_COLOR)) << t;
    }
    EXPECT_FALSE(column_has(img, plot, x_of(t0 - 3600), TIMELINE_MEAN_COLOR)) << "before the first round";

    // The long scales look back as far as the database keeps minutes; the day scales the day.
    pane.scroll_back(365 * 86400);
    EXPECT_EQ(pane.scrolled_back(), (DEFAULT_HISTORY_MINUTES_DAYS - 7) * 86400);
    pane.cb_scale->setCurrentText("24 h");
    EXPECT_EQ(pane.scrolled_back(), 0);
}

// After a restart memory holds only the new run; every scale, the short ones too, fills the
// seconds before it from what the earlier run wrote to the database.
TEST(TimelinePane, EveryScaleShowsTheEarlierRunFromTheDatabase) {
    if (!history_supported())
        GTEST_SKIP() << "built without SQLite";
    test::TempDir dir;
    const std::string path = (dir.path() / "history.db").string();
    test::ManualClock clock{1'764'999'960.0};
    const HistorySeries hop{"192.0.2.1 [1]", "192.0.2.1", "198.51.100.1", 3};
    const std::int64_t t0 = epoch_second(clock.now());
    // The earlier run: 400 s of a round a second, the 100 s from t0 + 100 lost.
    {
        HistoryOptions o;
        o.path = path;
        o.clock = &clock;
        o.mono_clock = &clock.mono();
        auto store = open_history_store(o);
        auto sink = store->sink(hop);
        for (std::int64_t t = t0; t < t0 + 400; ++t) {
            const bool ok = t < t0 + 100 || t >= t0 + 200;
            sink->add_round(clock.now(), {ok, ok ? std::optional<std::int64_t>(40) : std::nullopt, {}});
            clock.advance(1.0);
        }
        store->flush();
    }
    clock.advance(60.0);
    // The new run, in memory only: one round now.
    SampleHistory memory(&clock.mono());
    memory.series(hop.target, hop.hop, hop.name)->add_round(clock.now(), {true, 90, {}});
    const std::int64_t present = epoch_second(clock.now());

    TimelinePane pane;
    pane.now = [&] { return present; };
    pane.resize(1000, 300);
    pane.set_history_file(path);
    pane.show_strips(&memory, hop.target, {{hop.hop, hop.name, "hop 3"}});
    for (const char* scale : {"10 min", "1 h", "6 h", "24 h"}) {
        pane.cb_scale->setCurrentText(scale);
        ASSERT_LE(pane.view().from, t0) << scale;
        auto lost = [&] {
            int n = 0;
            for (const SecondSlot& slot : pane.strips().at(0).range.seconds)
                n += slot.lost();
            return n;
        };
        ASSERT_TRUE(test::wait_with_events([&] { return !pane.reading() && lost() > 0; }, std::chrono::seconds(30)))
            << scale;
        EXPECT_EQ(lost(), 100) << scale;
        int rounds = 0;
        for (const SecondSlot& slot : pane.strips().at(0).range.seconds)
            rounds += slot.rounds();
        EXPECT_EQ(rounds, 401) << scale;
    }
}

// Save Image and Save Report open in the documents folder, then where the last file went; never
// in the program's working folder.
TEST(SaveDialogs, OpenInTheDocumentsFolderThenInTheLastFolderUsed) {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_FALSE(docs.isEmpty());
    EXPECT_EQ(save_dialog_path(QStringLiteral("corvane-timeline.png")), QDir(docs).filePath("corvane-timeline.png"));
    remember_save_folder(QString());
    EXPECT_EQ(save_dialog_path(QStringLiteral("r.html")), QDir(docs).filePath("r.html"));
    const QDir temp(QDir::tempPath());
    remember_save_folder(temp.filePath("corvane-saved/report.html"));
    EXPECT_EQ(save_dialog_path(QStringLiteral("corvane-timeline.png")),
              QDir(temp.filePath("corvane-saved")).filePath("corvane-timeline.png"));
    remember_save_folder(temp.filePath("image.png"));
    EXPECT_EQ(save_dialog_path(QStringLiteral("r.html")), temp.filePath("r.html"));
}

// "All hops" is opt-in: the pane shows the chosen strips until it is ticked, then one row for each
// hop of the path (and its picture is the rows'), and the chosen strips again once unticked.
TEST(TimelinePane, AllHopsSwitchesToOneRowPerHop) {
    test::ManualClock clock{1'765'000'000.0};
    SampleHistory memory(&clock.mono());
    const std::string target = "192.0.2.1 [1]";
    std::vector<StripChoice> path;
    for (int hop = 1; hop <= 3; ++hop) {
        const HopInfo h{hop, "198.51.100." + std::to_string(hop), ""};
        path.push_back({hop, hop_series(h.ip), timeline_hop_row_title(h)});
    }
    // Hop 2 loses every round of the last minute.
    for (int i = 0; i < 60; ++i) {
        for (const StripChoice& c : path)
            memory.series(target, c.hop, c.series)
                ->add_round(clock.now(),
                            {c.hop != 2, c.hop != 2 ? std::optional<std::int64_t>(10) : std::nullopt, {}});
        clock.advance(1.0);
    }
    const std::int64_t present = epoch_second(clock.now());
    TimelinePane pane;
    pane.now = [&] { return present; };
    pane.resize(1000, 400);
    pane.show_strips(&memory, target, {path[2]}, path);
    EXPECT_FALSE(pane.cb_all_hops->isChecked());
    EXPECT_FALSE(pane.all_hops());
    ASSERT_EQ(pane.strips().size(), 1u);

    pane.cb_all_hops->setChecked(true);
    ASSERT_TRUE(pane.all_hops());
    ASSERT_EQ(pane.strips().size(), 3u);
    int lost[3] = {};
    for (int i = 0; i < 3; ++i)
        for (const SecondSlot& s : pane.strips()[static_cast<std::size_t>(i)].range.seconds)
            lost[i] += s.lost();
    EXPECT_EQ(lost[0], 0);
    EXPECT_EQ(lost[1], 60);
    EXPECT_EQ(lost[2], 0);
    const QImage img = pane.image();
    EXPECT_EQ(img.height(), 26 + timeline_hops_height(3) + 24);
    const QRect row2 = timeline_hops_plot_area(QRect(0, 26, img.width(), timeline_hops_height(3)), 3, 1);
    EXPECT_TRUE(column_has(img, row2, row2.right() - 2, TIMELINE_LOSS_COLOR));

    // Without a path (none discovered yet) the box changes nothing.
    pane.show_strips(&memory, target, {path[2]}, {});
    EXPECT_FALSE(pane.all_hops());
    EXPECT_EQ(pane.strips().size(), 1u);
    pane.show_strips(&memory, target, {path[2]}, path);
    pane.cb_all_hops->setChecked(false);
    EXPECT_EQ(pane.strips().size(), 1u);
}

} // namespace

CORVANE_GUI_TEST_MAIN()
