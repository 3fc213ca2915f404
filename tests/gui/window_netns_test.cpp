// End to end through the window, on real routed traffic: client -> r1 -> r2 -> server in network
// namespaces of the test's own. The window, its monitors, its traceroute and its webhook receiver
// all live in the client's namespace; the server then stops answering pings, and the alert must
// reach the popup, the webhook and the CSV log.
//
// How the window gets into the namespace: widgets belong to the main thread, so the main thread
// itself joins the client's namespace with setns(2) for the length of the test and goes back
// afterwards. Network namespaces are per thread and inherited by the threads and processes a
// thread creates, so every monitor thread, tool process and the receiver started from the main
// thread are inside, while the namespaces are set up and torn down through `ip netns exec`, which
// works from anywhere. Re-running the binary under `ip netns exec` would do as well, but would
// split the test over two processes that must agree on timing.
#include "gui_test_env.h"

#include "support/posix/enter_netns.h"
#include "support/posix/http_receiver.h"
#include "support/posix/system.h"
#include "support/posix/topology.h"
#include "ui/corvane_gui.h"
#include "ui/settings_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::EnterNetns;
using test::Topology;
using test::wait_with_events;
using Node = Topology::Node;
using namespace std::chrono_literals;

std::string str(const QString& s) { return s.toStdString(); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs `fn` on the settings dialog once it shows, then closes the dialog if `fn` left it open.
class SettingsDriver {
public:
    explicit SettingsDriver(std::function<void(SettingsDialog&)> fn) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, fn = std::move(fn)] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<SettingsDialog*>(w);
                if (!d || !d->isVisible())
                    continue;
                timer_.stop();
                ++shown;
                fn(*d);
                if (d->isVisible())
                    d->reject();
                return;
            }
        });
        timer_.start();
    }
    int shown = 0;

private:
    QTimer timer_;
};

TEST(WindowInNamespaces, LossAtTheAlertHopRaisesThePopupTheWebhookAndTheLogRow) {
    CORVANE_NEED_NETNS();
    Topology net;
    ASSERT_TRUE(net.ok()) << net.error();
    EnterNetns inside(net.ns(Node::client));
    ASSERT_TRUE(inside.ok());

    // Started from this thread, so it listens on the client's loopback, where the webhook goes.
    test::HttpReceiver receiver;
    ASSERT_TRUE(receiver.ok());
    const fs::path csv = test::gui_test_home() / "e2e_log.csv";

    std::vector<std::string> boxes;
    auto starts = std::make_shared<std::atomic<int>>(0);
    GuiOptions o;
    o.workspace_path = ""; // no targets of an earlier test
    o.deps.whois_lookup = {};
    o.message_box = [&](QWidget*, BoxKind, const QString& title, const QString& text) {
        boxes.push_back(str(title) + ": " + str(text));
        return false;
    };
    o.sound = SoundOutput{[starts](const std::string&, const std::function<bool()>& wait_stop) {
                              ++*starts;
                              while (!wait_stop()) {
                              }
                              return true;
                          },
                          [starts] {
                              ++*starts;
                              return true;
                          },
                          [](std::chrono::milliseconds) {}, {}};
    int end_requests = 0;
    o.end_program = [&] { ++end_requests; };
    o.settings_services.config_path = (test::gui_test_home() / "e2e_settings.json").string();
    auto gui = std::make_unique<CorvaneGui>(false, std::move(o));
    gui->show();

    // The webhook and the log through the settings dialog, as a user would set them.
    SettingsDriver driver([&](SettingsDialog& d) {
        d.var_webhook->setText(QString::fromStdString(receiver.url("/hook")));
        d.var_csv->setText(QString::fromStdString(csv.string()));
        d.b_save->click();
    });
    QTest::mouseClick(gui->b_settings, Qt::LeftButton);
    ASSERT_EQ(driver.shown, 1);
    ASSERT_EQ(gui->session().working_settings().webhook_url, receiver.url("/hook"));
    ASSERT_EQ(str(gui->csv_label->text()), csv.string());

    gui->e_target->setText(Topology::server_ip);
    QTest::mouseClick(gui->b_add_host, Qt::LeftButton);
    const std::string key = gui->get_selected_target().first;
    ASSERT_EQ(key, std::string(Topology::server_ip) + " [1]");
    QTest::mouseClick(gui->b_discover, Qt::LeftButton);
    ASSERT_TRUE(wait_with_events([&] { return str(gui->status->text()).rfind("Discovered ", 0) == 0; }, 60s))
        << str(gui->status->text());
    ASSERT_EQ(gui->cb_alert_hop->count(), 3) << str(gui->status->text());
    const int last = gui->cb_alert_hop->count() - 1;
    ASSERT_TRUE(gui->cb_alert_hop->itemText(last).startsWith("#3  203.0.113.10"));
    gui->cb_alert_hop->setCurrentIndex(last);
    emit gui->cb_alert_hop->activated(last);
    EXPECT_EQ(str(gui->status->text()), key + ": alert hop set to #3");

    gui->e_window->setText("10");
    gui->e_interval->setText("0.2");
    gui->e_hystN->setText("1");
    gui->e_hystK->setText("1");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    const auto watch = gui->session().find(key);
    ASSERT_TRUE(watch && watch->running);
    std::vector<std::shared_ptr<ProbeMonitor>> monitors(watch->monitors.begin(), watch->monitors.end());

    // Healthy first: the server's row counts answered pings and no alarm is raised.
    ASSERT_TRUE(wait_with_events(
        [&] {
            return gui->tree->topLevelItemCount() == 3 && gui->tree->topLevelItem(2)->text(9).toInt() >= 3;
        },
        20s));
    EXPECT_EQ(gui->tree->topLevelItem(2)->text(5), "0.0");
    EXPECT_FALSE(gui->alarm->alarm_active);

    ASSERT_TRUE(net.drop_echo_requests(Node::server));
    ASSERT_TRUE(wait_with_events([&] { return gui->alarm->alarm_popup && gui->alarm->popup_message(); }, 30s));
    const std::string message = str(gui->alarm->popup_message()->text());
    EXPECT_EQ(message.rfind("[ICMP ALERT] " + key + " \u2014 Hop #3 203.0.113.10  \u2014 Loss ", 0), 0u) << message;

    // The webhook was posted during the same tick; the row is written at the end of it.
    ASSERT_TRUE(wait_with_events([&] { return !receiver.requests().empty(); }, 10s));
    const std::string body = receiver.requests().front().body;
    EXPECT_EQ(body.rfind("{\"text\": \":rotating_light: *Corvane Alert* \\u2014 " + key + "\\n[ICMP ALERT] " + key +
                             " \\u2014 Hop #3 203.0.113.10  \\u2014 Loss ",
                         0),
              0u)
        << body;
    ASSERT_TRUE(wait_with_events([&] { return read_file(csv).find(",alert,ICMP alert\r\n") != std::string::npos; }));
    const std::string log = read_file(csv);
    EXPECT_NE(log.find(",icmp," + key + ",3,203.0.113.10,ICMP-ALERT,"), std::string::npos) << log;
    const std::string history = str(gui->analysis_box->toPlainText());
    EXPECT_NE(history.find("[ICMP ALERT] " + key), std::string::npos) << history;

    QPointer<QWidget> popup = gui->alarm->alarm_popup;
    QTest::mouseClick(popup->findChild<QPushButton*>("alarm_ack"), Qt::LeftButton);
    EXPECT_FALSE(gui->alarm->alarm_active);
    EXPECT_EQ(gui->alarm->alarm_popup, nullptr);
    EXPECT_EQ(str(gui->status->text()), "Alarm acknowledged. Monitoring continues.");
    EXPECT_TRUE(wait_with_events([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return popup.isNull();
    }));
    EXPECT_TRUE(gui->alarm->wait_sound_idle(5s));
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_EQ(end_requests, 0);

    // Monitoring went on under the popup; stop it and wait for every monitor thread before the
    // namespaces go.
    QTest::mouseClick(gui->b_stop, Qt::LeftButton);
    gui.reset();
    EXPECT_TRUE(test::wait_until([&] {
        for (const auto& m : monitors)
            if (!m->finished())
                return false;
        return true;
    }));
}

} // namespace
} // namespace corvane

CORVANE_GUI_TEST_MAIN()
