// The window on a real X server (Xvfb, through xvfb-run) monitoring a target of a client -> r1 ->
// r2 -> server topology with the system's traceroute and ping, while the last router drops the
// echo requests to the server for a while: the timeline strip of the alert hop (the server) shows
// red loss bars and the hop table colours the server's winLoss% cell. The window is saved as a
// PNG in the build folder (CORVANE_LOSS_SECONDS sets how long the loss lasts; 15 by default).
#include "gui_test_env.h"

#include "support/posix/enter_netns.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"
#include "ui/corvane_gui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

using namespace corvane;
using corvane::test::EnterNetns;
using corvane::test::Topology;
using corvane::test::wait_with_events;
using Node = Topology::Node;

// The xcb platform talks to D-Bus, whose library keeps a buffer until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

bool has_display() {
    return qgetenv("QT_QPA_PLATFORM") == "xcb" && !qgetenv("DISPLAY").isEmpty();
}

TEST(TimelineOnX, LossForAWhileShowsInTheStripAndTheTable) {
    if (!has_display())
        GTEST_SKIP() << "no X display (xvfb-run is missing)";
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    EnterNetns inside(net.ns(Node::client));
    ASSERT_TRUE(inside.ok());
    const int loss_seconds = qEnvironmentVariableIsSet("CORVANE_LOSS_SECONDS")
                                 ? qEnvironmentVariableIntValue("CORVANE_LOSS_SECONDS")
                                 : 15;

    GuiOptions o;
    o.workspace_path = ""; // no targets of an earlier test
    o.deps.whois_lookup = {};
    o.message_box = [](QWidget*, BoxKind, const QString&, const QString&) { return false; };
    CorvaneGui gui(false, std::move(o));
    gui.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));

    QTest::keyClicks(gui.e_target, Topology::server_ip);
    QTest::mouseClick(gui.b_add_host, Qt::LeftButton);
    QTest::mouseClick(gui.b_discover, Qt::LeftButton);
    ASSERT_TRUE(wait_with_events([&] { return gui.status->text().startsWith("Discovered"); },
                                 std::chrono::milliseconds(60000)))
        << gui.status->text().toStdString();
    ASSERT_EQ(gui.cb_alert_hop->count(), 3);
    gui.set_alert_var(gui.cb_alert_hop->itemText(2)); // the server
    gui.e_interval->setText("0.5");
    QTest::mouseClick(gui.b_start, Qt::LeftButton);
    const auto watch = gui.get_selected_target().second;
    ASSERT_TRUE(watch && watch->running);
    const auto server = watch->monitors.at(2);
    ASSERT_TRUE(
        wait_with_events([&] { return server->recorded.load() >= 16; }, std::chrono::milliseconds(30000)));

    const auto lost_from = server->sent.load();
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward, "ip daddr 203.0.113.10 icmp type echo-request"));
    QTest::qWait(loss_seconds * 1000);
    ASSERT_TRUE(net.clear_rules(Node::r2));
    const auto lost_rounds = server->sent.load() - lost_from;
    ASSERT_TRUE(
        wait_with_events([&] { return server->recv.load() >= 16 + 10; }, std::chrono::milliseconds(30000)));

    // The strip of the alert hop holds the lost rounds (once a tick has refreshed the pane), in red.
    ASSERT_EQ(gui.timeline->choices().size(), 1u);
    EXPECT_EQ(gui.timeline->choices()[0].series, Topology::server_ip);
    const auto lost_in_strip = [&] {
        int lost = 0;
        for (const SecondSlot& s : gui.timeline->strips()[0].range.seconds)
            lost += s.lost();
        return lost;
    };
    EXPECT_TRUE(wait_with_events([&] { return lost_in_strip() >= lost_rounds - 2; },
                                 std::chrono::milliseconds(30000)))
        << lost_in_strip() << " of " << lost_rounds << " lost rounds in the strip";
    const QImage strip = gui.timeline->canvas->grab().toImage();
    bool red = false;
    for (int y = 0; y < strip.height() && !red; ++y)
        for (int x = 0; x < strip.width() - 300 && !red; ++x) // left of the legend's swatch
            red = strip.pixelColor(x, y) == TIMELINE_LOSS_COLOR;
    EXPECT_TRUE(red);
    // The server's loss cell is coloured by its level; its text stays the figure.
    const QTreeWidgetItem* row = gui.tree->topLevelItem(2);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->background(5).style(), Qt::NoBrush) << row->text(5).toStdString();
    // The table is filled anew each tick: the cell's text is taken now.
    const std::string loss_cell = row->text(5).toStdString();

    // The alert's episode in the Incidents list, with the server as the alert hop.
    ASSERT_TRUE(wait_with_events(
        [&] { return gui.session().last_alert(gui.get_selected_target().first).has_value(); },
        std::chrono::milliseconds(30000)));
    QTest::mouseClick(gui.incidents->b_refresh, Qt::LeftButton);
    EXPECT_TRUE(wait_with_events(
        [&] {
            const QTreeWidgetItem* first = gui.incidents->list->topLevelItem(0);
            return !gui.incidents->reading() && first &&
                   first->text(5).startsWith(QString("#3 ") + Topology::server_ip);
        },
        std::chrono::milliseconds(30000)));
    // "All hops": a row for each hop of the path, the loss in the server's.
    gui.timeline->cb_all_hops->setChecked(true);
    ASSERT_EQ(gui.timeline->strips().size(), 3u);
    int lost_per_row[3] = {};
    for (int i = 0; i < 3; ++i)
        for (const SecondSlot& s : gui.timeline->strips()[static_cast<std::size_t>(i)].range.seconds)
            lost_per_row[i] += s.lost();
    EXPECT_EQ(lost_per_row[0], 0);
    EXPECT_GE(lost_per_row[2], lost_rounds - 2);

    const QString png = QCoreApplication::applicationDirPath() + "/corvane_timeline_window.png";
    EXPECT_TRUE(gui.grab().save(png, "PNG"));
    std::cout << "window saved to " << png.toStdString() << " (" << lost_rounds << " rounds lost, loss cell "
              << loss_cell << ")" << std::endl;
    for (const auto& [k, w] : gui.session().targets())
        w->stop();
}

} // namespace

CORVANE_GUI_TEST_MAIN()
