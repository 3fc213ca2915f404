// The "Targets" pane on a real X server (Xvfb, through xvfb-run) with two targets of a client ->
// r1 -> r2 -> server topology: r1 declines half of the echo requests addressed to itself (it
// forwards everything) and r2 drops 30 % of the echo requests it forwards to the server. The
// server's target is in trouble with loss beginning at the server; r2's target is fine; in both,
// hop 1 is marked rate-limited and its loss cell is blue-grey instead of red. The window is saved
// as corvane_overview_window.png in the build folder.
#include "gui_test_env.h"

#include "support/posix/enter_netns.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"
#include "ui/corvane_gui.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <iostream>

using namespace corvane;
using corvane::test::EnterNetns;
using corvane::test::Topology;
using corvane::test::wait_with_events;
using Node = Topology::Node;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

bool has_display() {
    return qgetenv("QT_QPA_PLATFORM") == "xcb" && !qgetenv("DISPLAY").isEmpty();
}

QTreeWidgetItem* overview_row(CorvaneGui& gui, const QString& key) {
    auto* t = gui.overview->table();
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        if (t->topLevelItem(i)->text(0) == key)
            return t->topLevelItem(i);
    return nullptr;
}

TEST(OverviewOnX, TwoTargetsOneInTrouble) {
    if (!has_display())
        GTEST_SKIP() << "no X display (xvfb-run is missing)";
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    // At random: both targets' first hop is r1, and counted drops could fall on one of them only.
    ASSERT_TRUE(net.drop_random(Node::r1, Topology::Chain::input, 50, "icmp type echo-request"));
    ASSERT_TRUE(net.drop(Node::r2, Topology::Chain::forward,
                         "ip daddr 203.0.113.10 icmp type echo-request numgen inc mod 10 < 3"));
    EnterNetns inside(net.ns(Node::client));
    ASSERT_TRUE(inside.ok());

    GuiOptions o;
    o.workspace_path = ""; // no targets of an earlier test
    o.deps.whois_lookup = {};
    o.message_box = [](QWidget*, BoxKind, const QString&, const QString&) { return false; };
    CorvaneGui gui(false, std::move(o));
    gui.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));

    for (const char* target : {Topology::server_ip, Topology::r2_ip}) {
        gui.e_target->setText(target);
        QTest::mouseClick(gui.b_add_host, Qt::LeftButton);
        gui.lb_hosts->setCurrentRow(gui.lb_hosts->count() - 1);
        gui.set_status_text("");
        QTest::mouseClick(gui.b_discover, Qt::LeftButton);
        ASSERT_TRUE(wait_with_events([&] { return gui.status->text().startsWith("Discovered"); },
                                     std::chrono::milliseconds(60000)))
            << gui.status->text().toStdString();
        gui.set_alert_var(gui.cb_alert_hop->itemText(gui.cb_alert_hop->count() - 1));
        gui.e_interval->setText("0.2");
        gui.e_window->setText("20");
        QTest::mouseClick(gui.b_start, Qt::LeftButton);
        ASSERT_TRUE(gui.get_selected_target().second->running);
    }
    const QString server = QString(Topology::server_ip) + " [1]";
    const QString router = QString(Topology::r2_ip) + " [1]";

    // Until both windows are full and hop 1's mark is set in both targets.
    auto settled = [&] {
        for (const QString& key : {server, router}) {
            const auto tw = gui.session().find(key.toStdString());
            for (const auto& m : tw->monitors)
                if (m->stats().win_sent < 20)
                    return false;
        }
        const auto* a = overview_row(gui, server);
        const auto* b = overview_row(gui, router);
        return a && b && a->text(1) == "Trouble" && b->text(1) == "OK" &&
               a->toolTip(0).contains("Rate-limited hops") && b->toolTip(0).contains("Rate-limited hops");
    };
    ASSERT_TRUE(wait_with_events(settled, std::chrono::milliseconds(60000)));

    const auto* a = overview_row(gui, server);
    const auto* b = overview_row(gui, router);
    EXPECT_EQ(a->text(7).toStdString(), "hop 3 (203.0.113.10)");
    EXPECT_EQ(b->text(7).toStdString(), "\xE2\x80\x94");
    EXPECT_LT(a->text(6).toDouble(), 2.5) << a->text(6).toStdString();
    EXPECT_GT(b->text(6).toDouble(), 4.0) << b->text(6).toStdString();

    // The server's target selected by a double-click in the pane; its hop 1 loss cell is neutral.
    // An item view takes a double-click only on the row its press went to.
    QTreeWidget* table = gui.overview->table();
    table->scrollToItem(a);
    const QPoint at = table->visualItemRect(a).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(wait_with_events([&] { return gui.get_selected_target().first == server.toStdString(); }));
    ASSERT_TRUE(wait_with_events([&] { return gui.tree->topLevelItemCount() == 3; }));
    const QTreeWidgetItem* hop1 = gui.tree->topLevelItem(0);
    EXPECT_EQ(hop1->background(5).color(), QColor(200, 212, 228)) << hop1->text(5).toStdString();
    EXPECT_TRUE(hop1->toolTip(5).contains("not traffic lost")) << hop1->toolTip(5).toStdString();

    const QString png = QCoreApplication::applicationDirPath() + "/corvane_overview_window.png";
    EXPECT_TRUE(gui.grab().save(png, "PNG"));
    std::cout << "window saved to " << png.toStdString() << std::endl;
    for (const auto& [k, w] : gui.session().targets())
        w->stop();
}

} // namespace

CORVANE_GUI_TEST_MAIN()
