// The window on a real X server (Xvfb, through xvfb-run) in the dual-stack client -> r1 -> r2 ->
// server topology, with the same server watched by its IPv4 and its IPv6 address side by side.
// The last router drops every echo request to the server's IPv6 address: the IPv6 target alerts
// (popup and webhook) with IPv6 addresses in its rows, while the IPv4 one stays well. The window is
// saved as corvane_ipv6_window.png in the build folder.
#include "gui_test_env.h"

#include "support/posix/enter_netns.h"
#include "support/posix/http_receiver.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"
#include "ui/corvane_gui.h"
#include "ui/panes/targets_overview.h"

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
using namespace std::chrono_literals;

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

bool has_display() {
    return qgetenv("QT_QPA_PLATFORM") == "xcb" && !qgetenv("DISPLAY").isEmpty();
}

std::string str(const QString& s) {
    return s.toStdString();
}

QTreeWidgetItem* overview_row(CorvaneGui& gui, const QString& key) {
    auto* t = gui.overview->table();
    for (int i = 0; i < t->topLevelItemCount(); ++i)
        if (t->topLevelItem(i)->text(0) == key)
            return t->topLevelItem(i);
    return nullptr;
}

TEST(Ipv6OnX, AnIpv6TargetAlertsBesideItsIpv4Twin) {
    if (!has_display())
        GTEST_SKIP() << "no X display (xvfb-run is missing)";
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    ASSERT_TRUE(net.add_ipv6()) << net.error();
    EnterNetns inside(net.ns(Node::client));
    ASSERT_TRUE(inside.ok());
    test::HttpReceiver receiver; // on the client's loopback
    ASSERT_TRUE(receiver.ok());

    GuiOptions o;
    o.workspace_path = ""; // no targets of an earlier test
    o.deps.whois_lookup = {};
    o.message_box = [](QWidget*, BoxKind, const QString&, const QString&) { return false; };
    o.sound = SoundOutput{[](const std::string&, const std::function<bool()>& wait_stop) {
                              while (!wait_stop()) {
                              }
                              return true;
                          },
                          [] { return true; },
                          [](std::chrono::milliseconds) {},
                          {}};
    o.end_program = [] {};
    o.settings_services.config_path = (test::gui_test_home() / "ipv6_settings.json").string();
    CorvaneGui gui(false, std::move(o));
    AppSettings s = gui.session().working_settings();
    s.webhook_url = receiver.url("/hook");
    s.csv_log_path = (test::gui_test_home() / "ipv6_log.csv").string();
    gui.session().set_settings(s, MonitorSession::SettingsScope::record_and_copy);
    gui.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));

    for (const char* target : {Topology::server_ip, Topology::server_ip6}) {
        gui.e_target->setText(target);
        QTest::mouseClick(gui.b_add_host, Qt::LeftButton);
        ASSERT_EQ(gui.get_selected_target().first, std::string(target) + " [1]") << str(gui.status->text());
        gui.set_status_text("");
        QTest::mouseClick(gui.b_discover, Qt::LeftButton);
        ASSERT_TRUE(wait_with_events([&] { return gui.status->text().startsWith("Discovered"); }, 60s))
            << str(gui.status->text());
        ASSERT_EQ(gui.cb_alert_hop->count(), 3) << target;
        gui.set_alert_var(gui.cb_alert_hop->itemText(2));
        gui.e_interval->setText("0.2");
        gui.e_window->setText("10");
        gui.e_hystN->setText("1");
        gui.e_hystK->setText("1");
        QTest::mouseClick(gui.b_start, Qt::LeftButton);
        ASSERT_TRUE(gui.get_selected_target().second->running) << target;
    }
    const QString v4 = QString(Topology::server_ip) + " [1]";
    const QString v6 = QString(Topology::server_ip6) + " [1]";
    EXPECT_EQ(str(gui.cb_alert_hop->itemText(0)), "#1  2001:db8:1::1  ");
    EXPECT_EQ(str(gui.cb_alert_hop->itemText(2)), "#3  2001:db8:4::2  ");

    // Both well first, side by side in the overview.
    ASSERT_TRUE(wait_with_events(
        [&] {
            const auto* a = overview_row(gui, v4);
            const auto* b = overview_row(gui, v6);
            return a && b && a->text(1) == "OK" && b->text(1) == "OK";
        },
        30s));
    EXPECT_FALSE(gui.alarm->alarm_active);

    ASSERT_TRUE(
        net.drop(Node::r2, Topology::Chain::forward, "ip6 daddr 2001:db8:4::2 icmpv6 type echo-request"));
    ASSERT_TRUE(wait_with_events([&] { return gui.alarm->alarm_popup && gui.alarm->popup_message(); }, 30s));
    const std::string message = str(gui.alarm->popup_message()->text());
    EXPECT_EQ(message.rfind("[ICMP ALERT] " + str(v6) + " \u2014 Hop #3 2001:db8:4::2  \u2014 Loss ", 0), 0u)
        << message;
    ASSERT_TRUE(wait_with_events([&] { return !receiver.requests().empty(); }, 10s));
    EXPECT_NE(receiver.requests().front().body.find("Hop #3 2001:db8:4::2"), std::string::npos)
        << receiver.requests().front().body;
    ASSERT_TRUE(wait_with_events(
        [&] {
            const auto* a = overview_row(gui, v4);
            const auto* b = overview_row(gui, v6);
            return a && b && a->text(1) == "OK" && b->text(1) != "OK";
        },
        30s));
    const auto* b = overview_row(gui, v6);
    EXPECT_EQ(str(b->text(7)), "hop 3 (2001:db8:4::2)");
    // The target column holds the longer key whole.
    QTreeWidget* overview = gui.overview->table();
    EXPECT_GE(overview->columnWidth(0), overview->fontMetrics().horizontalAdvance(v6));

    // The IPv6 target's hop table: every address whole in its column.
    gui.lb_hosts->setCurrentRow(1);
    ASSERT_TRUE(wait_with_events([&] {
        return gui.tree->topLevelItemCount() == 3 && gui.tree->topLevelItem(0)->text(1) == "2001:db8:1::1";
    }));
    for (int r = 0; r < 3; ++r) {
        const QString ip = gui.tree->topLevelItem(r)->text(1);
        EXPECT_GE(gui.tree->columnWidth(1), gui.tree->fontMetrics().horizontalAdvance(ip)) << str(ip);
    }
    EXPECT_EQ(str(gui.tree->topLevelItem(2)->text(1)), Topology::server_ip6);

    const QString png = QCoreApplication::applicationDirPath() + "/corvane_ipv6_window.png";
    EXPECT_TRUE(gui.grab().save(png, "PNG"));
    std::cout << "window saved to " << png.toStdString() << std::endl;
    gui.alarm->stop_alarm();
    for (const auto& [k, w] : gui.session().targets())
        w->stop();
}

} // namespace

CORVANE_GUI_TEST_MAIN()
