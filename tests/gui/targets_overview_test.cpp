// The "Targets" pane's rows and sorting, and the tray's colour and summary, without a window.
#include "gui_test_env.h"

#include "ui/panes/status_tray.h"
#include "ui/panes/targets_overview.h"

#include <QImage>
#include <QTreeWidget>

using namespace corvane;

namespace {

// Builds a row from the figures the tests vary; the status text is derived from the level, so the
// two cannot disagree. Loss and MOS are passed as text, and an empty string stands for a target
// without data.
TargetSummary summary(const std::string& key, Level status, const std::string& loss, const std::string& mos) {
    TargetSummary s;
    s.key = key;
    s.status = status;
    s.status_text = status_text(status);
    s.loss = loss;
    s.mos = mos;
    s.loss_begins = "\u2014";
    return s;
}

// Reads the cells from the top row down as the table holds them now, so calling it after a sort
// gives the new order.
std::vector<std::string> column(const QTreeWidget* t, int c) {
    std::vector<std::string> cells;
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        cells.push_back(t->topLevelItem(i)->text(c).toStdString());
    return cells;
}

TEST(TargetsOverview, SortsNumbersAsNumbersAndKeepsRowsAcrossUpdates) {
    TargetsOverview pane;
    QTreeWidget* t = pane.table();
    pane.show_rows({{summary("a [1]", Level::bad, "30.0", "1.19"), "2026-01-01 10:00:00"},
                    {summary("b [1]", Level::good, "5.0", "4.03"), ""},
                    {summary("c [1]", Level::none, "", ""), ""},
                    {summary("d [1]", Level::warn, "10.0", "3.81"), ""}});
    // Unsorted: the order of adding.
    EXPECT_EQ(column(t, 0), (std::vector<std::string>{"a [1]", "b [1]", "c [1]", "d [1]"}));
    // Column 9 shows the second value of the row's pair, the time text given beside the summary.
    EXPECT_EQ(t->topLevelItem(0)->text(9).toStdString(), "2026-01-01 10:00:00");

    // By loss: 5 before 10 before 30 (not as text), the row without data last.
    t->sortByColumn(2, Qt::AscendingOrder);
    // Compared as text, "10.0" and "30.0" would both come before "5.0", and the empty cell of c
    // would come first instead of last.
    EXPECT_EQ(column(t, 0), (std::vector<std::string>{"b [1]", "d [1]", "a [1]", "c [1]"}));
    // By status: from no data up to trouble.
    t->sortByColumn(1, Qt::AscendingOrder);
    // The levels rank none, good, warn, bad, which puts c, b, d, a in that order and leaves a in
    // the last row for the checks below.
    EXPECT_EQ(column(t, 0), (std::vector<std::string>{"c [1]", "b [1]", "d [1]", "a [1]"}));
    EXPECT_EQ(t->topLevelItem(3)->background(1).color(), status_color(Level::bad));
    // The status dot keeps its colour on a selected row, where the cell's colour is painted over.
    for (const auto mode : {QIcon::Normal, QIcon::Selected})
        EXPECT_EQ(t->topLevelItem(3)->icon(1).pixmap(32, mode).toImage().pixelColor(16, 16),
                  status_dot_color(Level::bad))
            << mode;

    // An update changes the rows in place and drops a target that is gone; the selection stays.
    t->setCurrentItem(t->topLevelItem(3));
    // Here c is left out and a goes from bad to good. The checks below reach a through the current
    // item, not a row number, so they hold wherever the update places it.
    pane.show_rows({{summary("a [1]", Level::good, "0.0", "4.40"), "2026-01-01 10:00:00"},
                    {summary("b [1]", Level::good, "5.0", "4.03"), ""},
                    {summary("d [1]", Level::warn, "10.0", "3.81"), ""}});
    ASSERT_EQ(t->topLevelItemCount(), 3);
    // Stops the test before the lines below would dereference a null item if the update had lost
    // the selection.
    ASSERT_TRUE(t->currentItem());
    EXPECT_EQ(t->currentItem()->text(0).toStdString(), "a [1]");
    EXPECT_EQ(t->currentItem()->text(1).toStdString(), "OK");
    EXPECT_EQ(t->currentItem()->text(6).toStdString(), "4.40");
}

// Warn and bad both count as in trouble, while a target without data adds to the total only: good
// and none give "none of 2". A single target has its own wording, and an empty MOS is left out of
// its line.
TEST(StatusTray, ColourAndSummaryFollowTheWorstTarget) {
    struct Case {
        const char* what;
        std::vector<TargetSummary> targets;
        Level worst;
        const char* tooltip;
    };
    const Case cases[] = {
        {"no target", {}, Level::none, "Corvane: no targets."},
        {"all fine",
         {summary("a [1]", Level::good, "0.0", "4.40"), summary("b [1]", Level::none, "", "")},
         Level::good,
         "Corvane: none of 2 targets in trouble."},
        {"the one target fine", {summary("a [1]", Level::good, "0.0", "4.40")}, Level::good,
         "Corvane: the one target is not in trouble."},
        {"the one target in trouble", {summary("a [1]", Level::bad, "30.0", "1.19")}, Level::bad,
         "Corvane: the one target is in trouble:\na [1]: Trouble, loss 30.0%, MOS 1.19"},
        {"one of two in trouble",
         {summary("a [1]", Level::good, "0.0", "4.40"), summary("b [1]", Level::warn, "6.0", "")},
         Level::warn,
         "Corvane: 1 of 2 targets in trouble:\nb [1]: Degraded, loss 6.0%"},
        {"one in trouble, one degraded",
         {summary("a [1]", Level::bad, "30.0", "1.19"), summary("b [1]", Level::good, "0.0", "4.40"),
          summary("c [1]", Level::warn, "6.0", "")},
         Level::bad,
         "Corvane: 2 of 3 targets in trouble:\na [1]: Trouble, loss 30.0%, MOS 1.19\nc [1]: Degraded, loss "
         "6.0%"},
    };
    // In the last case the levels bad, good and warn give bad as the worst and "2 of 3", with
    // lines for a and c but none for b.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(worst_status(c.targets), c.worst);
        EXPECT_EQ(tray_summary(c.targets).toStdString(), c.tooltip);
    }
}

// Brought back from the tray, a window is as it was before: maximised stays maximised.
TEST(StatusTray, RestoringKeepsAMaximisedWindowMaximised) {
    // Both states are tried, since a restore that maximised every window would pass the first
    // round alone.
    for (const bool maximised : {true, false}) {
        // Declared before the tray, the window is destroyed after it, so the pointer the tray was
        // given stays valid for the tray's whole life.
        QWidget window;
        StatusTray tray(&window);
        if (maximised)
            window.showMaximized();
        else
            window.showNormal();
        // The minimised flag is added to the current state; setting it alone would clear the
        // maximised flag that the restore has to bring back.
        window.setWindowState(window.windowState() | Qt::WindowMinimized);
        window.hide();
        tray.restore_window();
        EXPECT_TRUE(window.isVisible()) << maximised;
        EXPECT_FALSE(window.isMinimized()) << maximised;
        EXPECT_EQ(window.isMaximized(), maximised);
    }
}

} // namespace

CORVANE_GUI_TEST_MAIN()
