// The alarm popup, the settings dialog with the network application, and the menu with the About
// box, as widgets (offscreen). Message boxes, file dialogs, the rights test and the restart are
// replaced so that nothing blocks; the sound output is a recorder.
#include "gui_test_env.h"

#include "core/notify/webhook_check.h"
#include "core/settings/app_settings.h"
#include "support/common/fake_runner.h"
#ifndef _WIN32
#include "support/posix/http_receiver.h"
#endif
#include "ui/alarm.h"
#include "ui/app_info.h"
#include "ui/app_menu.h"
#include "ui/settings_dialog.h"

#include <gmock/gmock.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::wait_with_events;

// ---------------------------------------------------------------------------------------------
// Alarm

struct SoundRecorder {
    std::atomic<int> music_starts{0};
    std::atomic<int> playing{0};
    std::atomic<int> most_at_once{0};
    std::atomic<int> beeps{0};
    std::mutex mutex;
    std::string now_playing; // guarded by mutex

    std::string current() {
        std::lock_guard<std::mutex> g(mutex);
        return now_playing;
    }

    SoundOutput output() {
        return SoundOutput{[this](const std::string& path, const std::function<bool()>& wait_stop) {
                               {
                                   std::lock_guard<std::mutex> g(mutex);
                                   now_playing = path;
                               }
                               const int now = ++playing;
                               int seen = most_at_once.load();
                               while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
                               }
                               ++music_starts;
                               while (!wait_stop()) {
                               }
                               --playing;
                               return true;
                           },
                           [this] {
                               ++beeps;
                               return true;
                           },
                           [](std::chrono::milliseconds) {}, {}};
    }
};

struct AlarmRig {
    QWidget window;
    SoundRecorder sound;
    std::vector<QString> statuses;
    AlarmController alarm{&window, [this](const QString& s) { statuses.push_back(s); }, sound.output()};
    AlarmRig() { alarm.alarm_sound_path = "/tmp/alarm.wav"; }
    ~AlarmRig() {
        alarm.stop_alarm();
        EXPECT_TRUE(alarm.wait_sound_idle(5s));
    }
};

TEST(Alarm, ASecondAlarmReplacesTheMessageOfTheOnePopup) {
    AlarmRig rig;
    rig.alarm.start_alarm(QStringLiteral("first"));
    QWidget* popup = rig.alarm.alarm_popup;
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->windowTitle(), QString::fromUtf8("\u26a0\ufe0f Network Alert"));
    EXPECT_EQ(popup->size(), QSize(580, 260));
    EXPECT_EQ(popup->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(popup->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(popup->parentWidget(), &rig.window);
    auto* button = popup->findChild<QPushButton*>(QStringLiteral("alarm_ack"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Acknowledge / Stop Alarm"));
    auto* note = popup->findChild<QLabel*>(QStringLiteral("alarm_note"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(), QStringLiteral("(Alarm will continue until you acknowledge.)"));
    EXPECT_EQ(rig.alarm.popup_message()->width(), 540);
    EXPECT_TRUE(rig.alarm.popup_message()->wordWrap());

    rig.alarm.start_alarm(QStringLiteral("second"));
    EXPECT_EQ(rig.alarm.alarm_popup, popup);
    EXPECT_EQ(rig.alarm.popup_message()->text(), QStringLiteral("second"));
    ASSERT_TRUE(wait_with_events([&] { return rig.sound.music_starts.load() == 1; }));
    EXPECT_EQ(rig.sound.music_starts.load(), 1);
    EXPECT_TRUE(rig.statuses.empty());
}

TEST(Alarm, StopWithoutAnAlarmChangesNothing) {
    AlarmRig rig;
    rig.alarm.stop_alarm();
    EXPECT_FALSE(rig.alarm.alarm_active);
    EXPECT_EQ(rig.alarm.alarm_popup, nullptr);
    EXPECT_TRUE(rig.statuses.empty());
}

TEST(Alarm, AcknowledgingStopsTheSoundClosesThePopupAndSaysSo) {
    AlarmRig rig;
    rig.alarm.start_alarm(QStringLiteral("loss"));
    ASSERT_TRUE(wait_with_events([&] { return rig.sound.playing.load() == 1; }));
    QPointer<QWidget> popup = rig.alarm.alarm_popup;
    QTest::mouseClick(popup->findChild<QPushButton*>(QStringLiteral("alarm_ack")), Qt::LeftButton);
    EXPECT_FALSE(rig.alarm.alarm_active);
    EXPECT_EQ(rig.alarm.alarm_popup, nullptr);
    EXPECT_THAT(rig.statuses, ElementsAre(QStringLiteral("Alarm acknowledged. Monitoring continues.")));
    EXPECT_TRUE(rig.alarm.wait_sound_idle(5s));
    EXPECT_EQ(rig.sound.playing.load(), 0);
    EXPECT_TRUE(wait_with_events([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return popup.isNull();
    }));
}

TEST(Alarm, ClosingThePopupByItsFrameOrEscapeAcknowledgesAsTheButtonDoes) {
    for (const bool escape : {false, true}) {
        AlarmRig rig;
        rig.alarm.start_alarm(QStringLiteral("loss"));
        ASSERT_TRUE(wait_with_events([&] { return rig.sound.playing.load() == 1; }));
        QPointer<QWidget> popup = rig.alarm.alarm_popup;
        if (escape)
            QTest::keyClick(popup, Qt::Key_Escape);
        else
            popup->close();
        EXPECT_FALSE(rig.alarm.alarm_active) << escape;
        EXPECT_EQ(rig.alarm.alarm_popup, nullptr);
        EXPECT_THAT(rig.statuses, ElementsAre(QStringLiteral("Alarm acknowledged. Monitoring continues.")));
        EXPECT_TRUE(rig.alarm.wait_sound_idle(5s));
        EXPECT_EQ(rig.sound.playing.load(), 0);
        EXPECT_TRUE(wait_with_events([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return popup.isNull();
        }));
    }
}

TEST(Alarm, WithoutASoundDeviceTheStatusBarSaysSoOnceAndThePopupStays) {
    QWidget window;
    std::vector<QString> statuses;
    std::atomic<int> tries{0}, bells{0};
    SoundOutput out{[](const std::string&, const std::function<bool()>&) { return false; },
                    [&] {
                        ++tries;
                        return false;
                    },
                    [](std::chrono::milliseconds) {}, [&] { ++bells; }};
    AlarmController alarm{&window, [&](const QString& s) { statuses.push_back(s); }, out};
    alarm.alarm_sound_path = "/tmp/alarm.wav";
    alarm.start_alarm(QStringLiteral("loss"));
    ASSERT_TRUE(wait_with_events([&] { return bells.load() >= 3 && !statuses.empty(); }));
    alarm.start_alarm(QStringLiteral("more loss"));
    ASSERT_TRUE(wait_with_events([&] { return bells.load() >= 6; }));
    EXPECT_NE(alarm.alarm_popup, nullptr);
    EXPECT_TRUE(alarm.alarm_active);
    EXPECT_EQ(tries.load(), 1);
    EXPECT_THAT(statuses, ElementsAre(QStringLiteral("No usable sound device for the alarm; the popup stays until acknowledged.")));
    alarm.stop_alarm();
    EXPECT_TRUE(alarm.wait_sound_idle(5s));
    EXPECT_EQ(statuses.size(), 2u);
}

TEST(Alarm, AcknowledgeThenANewAlarmAtOnceKeepsASingleSound) {
    AlarmRig rig;
    for (int i = 0; i < 4; ++i) {
        rig.alarm.start_alarm(QStringLiteral("alert %1").arg(i));
        rig.alarm.stop_alarm();
    }
    rig.alarm.alarm_sound_path = "/tmp/last.wav";
    rig.alarm.start_alarm(QStringLiteral("last"));
    ASSERT_TRUE(wait_with_events([&] { return rig.sound.current() == "/tmp/last.wav" && rig.sound.playing.load() == 1; }));
    rig.alarm.stop_alarm();
    ASSERT_TRUE(rig.alarm.wait_sound_idle(5s));
    EXPECT_EQ(rig.sound.most_at_once.load(), 1);
    EXPECT_EQ(rig.sound.beeps.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Menu and About

struct FixedClock : WallClock {
    WallTime t;
    WallTime now() const override { return t; }
};

TEST(About, LineByLineWithTheYearOfTheClock) {
    FixedClock clock;
    clock.t = std::chrono::system_clock::from_time_t(1971324000); // mid-2032
    const QStringList lines = about_text(clock).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 12); // eleven lines, each ended by a line break
    EXPECT_EQ(lines[0], QStringLiteral("Corvane (GUI) v2.0"));
    EXPECT_EQ(lines[1], QStringLiteral("Publisher: ") + QString::fromUtf8(COMPANY_NAME));
    EXPECT_EQ(lines[2], QString());
    EXPECT_EQ(lines[3], QStringLiteral("Support: ") + QString::fromUtf8(SUPPORT_EMAIL));
    EXPECT_EQ(lines[4], QStringLiteral("Website: ") + QString::fromUtf8(WEBSITE));
    EXPECT_EQ(lines[5], QStringLiteral("WhatsApp: ") + QString::fromUtf8(WHATSAPP));
    EXPECT_EQ(lines[6], QString());
    EXPECT_EQ(lines[7], QStringLiteral("Config file:"));
    EXPECT_EQ(lines[8], QString::fromStdString(CONFIG_PATH()));
    EXPECT_EQ(lines[9], QString());
    EXPECT_EQ(lines[10], QString::fromUtf8("\u00a9 2032 ") + QString::fromUtf8(COMPANY_NAME));
    EXPECT_EQ(lines[11], QString());
    EXPECT_FALSE(QString::fromUtf8(COMPANY_NAME).isEmpty());

    std::vector<std::pair<QString, QString>> shown;
    show_about(nullptr,
               [&](QWidget*, BoxKind kind, const QString& title, const QString& text) {
                   EXPECT_EQ(kind, BoxKind::Information);
                   shown.emplace_back(title, text);
                   return false;
               },
               clock);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, QStringLiteral("About"));
    EXPECT_EQ(shown[0].second, about_text(clock));
}

TEST(Menu, AppAndHelpMenusRunTheirActionsAndTestAlarmReplacesTheMessage) {
    AlarmRig rig;
    QMenuBar bar;
    std::vector<std::string> ran;
    build_app_menus(&bar, {[&] { ran.push_back("settings"); }, [&] { ran.push_back("quit"); },
                           [&] { rig.alarm.start_alarm(QString::fromUtf8(TEST_ALARM_MESSAGE)); },
                           [&] { ran.push_back("about"); }});
    const auto menus = bar.actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("App"));
    EXPECT_EQ(menus[1]->text(), QStringLiteral("Help"));
    QMenu* app = menus[0]->menu();
    QMenu* help = menus[1]->menu();
    EXPECT_FALSE(app->isTearOffEnabled());
    EXPECT_FALSE(help->isTearOffEnabled());
    const auto a = app->actions();
    ASSERT_EQ(a.size(), 3);
    EXPECT_EQ(a[0]->text(), QString::fromUtf8("Settings\u2026"));
    EXPECT_TRUE(a[1]->isSeparator());
    EXPECT_EQ(a[2]->text(), QStringLiteral("Quit"));
    const auto h = help->actions();
    ASSERT_EQ(h.size(), 2);
    EXPECT_EQ(h[0]->text(), QStringLiteral("Test Alarm"));
    EXPECT_EQ(h[1]->text(), QStringLiteral("About"));

    a[0]->trigger();
    a[2]->trigger();
    h[1]->trigger();
    EXPECT_THAT(ran, ElementsAre("settings", "quit", "about"));

    rig.alarm.start_alarm(QStringLiteral("[ICMP ALERT] loss"));
    h[0]->trigger();
    EXPECT_EQ(rig.alarm.popup_message()->text(), QString::fromUtf8("Test alarm \u2014 acknowledge to stop."));
    // The sound thread starts the music on its own time: wait for it before acknowledging.
    ASSERT_TRUE(test::wait_until([&] { return rig.sound.music_starts.load() >= 1; }));
    rig.alarm.stop_alarm();
    ASSERT_TRUE(rig.alarm.wait_sound_idle(5s));
    EXPECT_EQ(rig.sound.music_starts.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Settings dialog

struct Box {
    BoxKind kind;
    QString title;
    QString text;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A dialog over a configurator whose netsh answers come from `interfaces_listing` and accept
// every address; the settings file lives in the test's own folder.
struct DialogRig {
    AppSettings settings;
    std::string interfaces_listing = " 12          25        1500  connected     Ethernet\n"
                                     " 21          50        1500  connected     Wi-Fi 2\n";
    std::vector<std::string> statuses;
    std::shared_ptr<test::FakeRunner> runner = std::make_shared<test::FakeRunner>([this](const Argv& a) {
        if (a.size() >= 5 && a[4] == "interfaces")
            return CommandResult{0, interfaces_listing};
        if (a.size() >= 4 && a[3] == "add")
            return CommandResult{0, ""};
        return CommandResult{0, ""};
    });
    WinNetConfigurator netcfg{[this](const std::string& s) { statuses.push_back(s); }, runner, windows_net_dialect()};
    std::vector<Box> boxes;
    bool answer_yes = false;
    bool admin = false;
    std::vector<std::vector<std::string>> restarts;
    fs::path config = test::gui_test_home() / "dialog_settings.json";

    SettingsServices services() {
        SettingsServices s;
        s.message_box = [this](QWidget*, BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title, text});
            return answer_yes;
        };
        s.is_admin = [this] { return admin; };
        s.elevate = [this](const std::vector<std::string>& args) {
            restarts.push_back(args);
            return std::string("the request for administrator rights was declined");
        };
        s.pick_sound_file = [](QWidget*) { return QString(); };
        s.pick_csv_file = [this](QWidget*, const QString& proposed) {
            proposed_names.push_back(proposed);
            return QString();
        };
        s.config_path = config.string();
        s.start_at_login = [this](bool on) {
            login_calls.push_back(on);
            return login_error;
        };
        return s;
    }
    std::vector<QString> proposed_names;
    std::vector<bool> login_calls;         // each registration asked for (on) or removal (off)
    std::optional<std::string> login_error; // what the registration answers

    std::vector<Argv> adds() const {
        std::vector<Argv> out;
        for (const auto& c : runner->calls())
            if (c.size() > 3 && c[3] == "add")
                out.push_back(c);
        return out;
    }
};

TEST(SettingsDialog, TabsAndFieldsComeFromTheRecord) {
    DialogRig rig;
    rig.settings.voice_local_ip = "192.0.2.10";
    rig.settings.voice_interface = "Wi-Fi 2";
    rig.settings.internet_interface = "Gone Adapter";
    rig.settings.alarm_sound_path = "/tmp/a.wav";
    rig.settings.webhook_url = "http://127.0.0.1:1/x";
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Settings"));
    ASSERT_EQ(dlg.nb->count(), 6);
    EXPECT_EQ(dlg.nb->tabText(0), QStringLiteral("Networks"));
    EXPECT_EQ(dlg.nb->tabText(1), QStringLiteral("Alarm Sound"));
    EXPECT_EQ(dlg.nb->tabText(2), QStringLiteral("CSV Log"));
    EXPECT_EQ(dlg.nb->tabText(3), QStringLiteral("Webhook"));
    EXPECT_EQ(dlg.nb->tabText(4), QStringLiteral("Advanced"));
    EXPECT_EQ(dlg.nb->tabText(5), QStringLiteral("Notifications"));
    EXPECT_EQ(dlg.var_probe_engine->currentText(), QStringLiteral("system"));
    EXPECT_EQ(dlg.if_list, (QStringList{"Ethernet", "Wi-Fi 2"}));
    EXPECT_EQ(dlg.var_voice_ip->text(), QStringLiteral("192.0.2.10"));
    EXPECT_EQ(dlg.var_voice_mask->text(), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(SettingsDialog::combo_value(dlg.var_voice_if), QStringLiteral("Wi-Fi 2"));
    // A saved name the system no longer lists is still shown.
    EXPECT_EQ(SettingsDialog::combo_value(dlg.var_inet_if), QStringLiteral("Gone Adapter"));
    EXPECT_FALSE(dlg.var_voice_if->isEditable());
    EXPECT_EQ(dlg.var_sound->text(), QStringLiteral("/tmp/a.wav"));
    EXPECT_EQ(dlg.var_csv->text(), QString::fromStdString(rig.settings.csv_log_path));
    EXPECT_EQ(dlg.var_webhook->text(), QStringLiteral("http://127.0.0.1:1/x"));
    EXPECT_EQ(dlg.txt_headers->toPlainText(), QStringLiteral(R"({"Content-Type":"application/json"})"));
    EXPECT_EQ(dlg.b_apply->text(), QStringLiteral("Apply Network Config"));
    EXPECT_EQ(dlg.b_save->text(), QStringLiteral("Save"));
    EXPECT_EQ(dlg.b_cancel->text(), QStringLiteral("Cancel"));
}

TEST(SettingsDialog, OnLinuxTheTextSaysSystemDefaultAndABlankInterfaceIsTheDefaultRoutes) {
    const std::string links = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
                              "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n"
                              "3: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n";
    struct Case {
        const char* default_route;
        const char* offered;
    } cases[] = {
        {"default via 192.0.2.1 dev wlan0 proto dhcp metric 600\n", "wlan0"},
        {"", "eth0"},                                          // no default route: not the loopback
        {"default via 192.0.2.1 dev gone0\n", "eth0"},        // a device the link list lacks
    };
    for (const auto& c : cases) {
        auto runner = std::make_shared<test::FakeRunner>([&](const Argv& a) {
            if (a == Argv{"ip", "-o", "link", "show"})
                return CommandResult{0, links};
            if (a == Argv{"ip", "-4", "route", "show", "default"})
                return CommandResult{0, c.default_route};
            return CommandResult{1, ""};
        });
        WinNetConfigurator netcfg{{}, runner, linux_net_dialect()};
        DialogRig rig;
        SettingsDialog dlg(nullptr, rig.settings, netcfg, rig.services());
        EXPECT_EQ(dlg.if_list, (QStringList{"lo", "eth0", "wlan0"}));
        EXPECT_EQ(SettingsDialog::combo_value(dlg.var_voice_if), QString::fromUtf8(c.offered)) << c.default_route;
        EXPECT_EQ(SettingsDialog::combo_value(dlg.var_inet_if), QString::fromUtf8(c.offered)) << c.default_route;
        QStringList texts;
        for (const QLabel* l : dlg.nb->widget(0)->findChildren<QLabel*>())
            texts << l->text();
        EXPECT_TRUE(texts.contains(QStringLiteral(
            "Configure two local networks. Leave blank to use the system default (no changes to the system).")));
        EXPECT_FALSE(texts.join(QLatin1Char('\n')).contains(QStringLiteral("Windows")));
    }
    // With netsh, the text stays as it is on Windows and the first adapter is offered.
    DialogRig rig;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    EXPECT_EQ(SettingsDialog::combo_value(dlg.var_voice_if), QStringLiteral("Ethernet"));
    QStringList texts;
    for (const QLabel* l : dlg.nb->widget(0)->findChildren<QLabel*>())
        texts << l->text();
    EXPECT_TRUE(texts.contains(QStringLiteral(
        "Configure two local networks. Leave blank to use Windows default (no changes to Windows).")));
}

TEST(SettingsDialog, NoInterfacesOfferEthernetAndWiFiAndSaveStoresTheFirst) {
    DialogRig rig;
    rig.interfaces_listing = "";
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    EXPECT_EQ(dlg.if_list, (QStringList{"Ethernet", "Wi-Fi"}));
    dlg.b_save->click();
    EXPECT_EQ(rig.settings.voice_interface, "Ethernet");
    EXPECT_EQ(rig.settings.internet_interface, "Ethernet");
}

TEST(SettingsDialog, SaveTrimsAppliesTheThreeDefaultsWritesTheFileAndCloses) {
    DialogRig rig;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.show();
    dlg.var_voice_ip->setText(QStringLiteral("  192.0.2.10 \t"));
    dlg.var_voice_mask->setText(QStringLiteral("   "));
    dlg.var_inet_gw->setText(QStringLiteral(" 198.51.100.1 "));
    dlg.var_csv->setText(QString());
    dlg.var_sound->setText(QStringLiteral("  /tmp/x.mp3  "));
    dlg.var_webhook->setText(QStringLiteral(" http://127.0.0.1:9/hook "));
    dlg.txt_headers->setPlainText(QStringLiteral("\n  \n"));
    dlg.var_inet_if->setCurrentIndex(1);
    dlg.b_save->click();

    EXPECT_EQ(rig.settings.voice_local_ip, "192.0.2.10");
    EXPECT_EQ(rig.settings.voice_netmask, "255.255.255.0");
    EXPECT_EQ(rig.settings.internet_gateway, "198.51.100.1");
    EXPECT_EQ(rig.settings.internet_interface, "Wi-Fi 2");
    EXPECT_EQ(rig.settings.csv_log_path, DEFAULT_CSV());
    EXPECT_EQ(rig.settings.alarm_sound_path, "/tmp/x.mp3");
    EXPECT_EQ(rig.settings.webhook_url, "http://127.0.0.1:9/hook");
    EXPECT_EQ(rig.settings.webhook_headers_json, R"({"Content-Type":"application/json"})");
    EXPECT_EQ(read_file(rig.config), settings_file_text(rig.settings));
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(rig.boxes.empty());
}

// The IPv6 fields: shown from the record, refused at Save and Apply while they cannot be used
// (the dialog stays open and nothing is taken over), kept and applied once they can.
TEST(SettingsDialog, Ipv6FieldsAreCheckedThenSavedAndApplied) {
    DialogRig rig;
    rig.admin = true;
    rig.settings.internet_local_ip6 = "2001:db8:2::10/64";
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.show();
    EXPECT_EQ(dlg.var_inet_ip6->text(), QStringLiteral("2001:db8:2::10/64"));
    EXPECT_TRUE(dlg.var_voice_ip6->text().isEmpty());
    dlg.var_voice_if->setCurrentIndex(0);
    dlg.var_voice_ip6->setText(QStringLiteral(" 2001:db8:1::10/129 "));
    dlg.b_save->click();
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("Networks"));
    EXPECT_EQ(rig.boxes[0].text.toStdString(),
              "Voice: the IPv6 address takes an IPv6 address with its prefix length such as 2001:db8:1::10/64 (a "
              "prefix length from 1 to 128), not '2001:db8:1::10/129'.");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(rig.settings.voice_local_ip6.empty());
    EXPECT_FALSE(fs::exists(rig.config) && read_file(rig.config).find("ip6") != std::string::npos);

    dlg.var_voice_ip6->setText(QStringLiteral("2001:db8:1::10/64"));
    dlg.var_voice_gw6->setText(QStringLiteral("ff02::2"));
    dlg.b_apply->click();
    ASSERT_EQ(rig.boxes.size(), 2u);
    EXPECT_EQ(rig.boxes[1].text.toStdString(),
              "Voice: the IPv6 gateway takes an IPv6 address such as fe80::1, not 'ff02::2'.");
    EXPECT_TRUE(rig.adds().empty());

    dlg.var_voice_gw6->setText(QStringLiteral(" fe80::1 "));
    dlg.b_apply->click();
    ASSERT_EQ(rig.boxes.size(), 3u);
    EXPECT_EQ(rig.boxes[2].title, QStringLiteral("Apply Networks"));
    EXPECT_EQ(rig.settings.voice_local_ip6, "2001:db8:1::10/64");
    EXPECT_EQ(rig.settings.voice_gateway6, "fe80::1");
    const std::vector<Argv> adds = rig.adds();
    EXPECT_NE(std::find(adds.begin(), adds.end(),
                        Argv{"netsh", "interface", "ipv6", "add", "address", "interface=Ethernet",
                             "address=2001:db8:1::10/64"}),
              adds.end());
    EXPECT_NE(std::find(adds.begin(), adds.end(),
                        Argv{"netsh", "interface", "ipv6", "add", "route", "prefix=::/0", "interface=Ethernet",
                             "nexthop=fe80::1"}),
              adds.end());
    dlg.b_save->click();
    const std::string file = read_file(rig.config);
    EXPECT_NE(file.find("\"voice_local_ip6\": \"2001:db8:1::10/64\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"voice_gateway6\": \"fe80::1\""), std::string::npos) << file;
    EXPECT_EQ(file.find("internet_gateway6"), std::string::npos) << file;
    EXPECT_FALSE(dlg.isVisible());
}

TEST(SettingsDialog, AdvancedTabChoosesTheProbeEngineAndOnlyNativeReachesTheFile) {
    DialogRig rig;
    {
        SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
        ASSERT_EQ(dlg.var_probe_engine->count(), 2);
        EXPECT_EQ(dlg.var_probe_engine->itemText(1), QStringLiteral("native"));
        dlg.b_save->click();
        EXPECT_EQ(read_file(rig.config).find("probe_engine"), std::string::npos);
    }
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_probe_engine->setCurrentIndex(1);
    dlg.b_save->click();
    EXPECT_EQ(rig.settings.probe_engine, "native");
    EXPECT_EQ(load_settings(rig.config.string()).probe_engine, "native");
    SettingsDialog again(nullptr, rig.settings, rig.netcfg, rig.services());
    EXPECT_EQ(again.var_probe_engine->currentText(), QStringLiteral("native"));
    // Picked back, "system" is a choice the file keeps (the command line's monitor then uses it too).
    again.var_probe_engine->setCurrentIndex(0);
    again.b_save->click();
    EXPECT_EQ(load_settings(rig.config.string()).named_probe_engine(), "system");
    EXPECT_NE(read_file(rig.config).find("\"probe_engine\": \"system\""), std::string::npos);
}

TEST(SettingsDialog, AdvancedTabSetsTheRetraceIntervalWhichReachesTheFileOnlyWhenNotTheDefault) {
    DialogRig rig;
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {{" 120 ", "120"}, {"0", "0"}, {"soon", "300"}, {"-30", "300"}, {"007", "7"}, {"300", "300"}};
    for (const auto& c : cases) {
        SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
        dlg.var_retrace->setText(QString::fromUtf8(c.typed));
        dlg.b_save->click();
        EXPECT_EQ(rig.settings.retrace_interval_s, c.stored) << c.typed;
        EXPECT_EQ(load_settings(rig.config.string()).retrace_interval_s, c.stored) << c.typed;
        EXPECT_EQ(read_file(rig.config).find("retrace_interval_s") != std::string::npos, std::string(c.stored) != "300")
            << c.typed;
        SettingsDialog again(nullptr, rig.settings, rig.netcfg, rig.services());
        EXPECT_EQ(again.var_retrace->text(), QString::fromUtf8(c.stored)) << c.typed;
    }
}

TEST(SettingsDialog, AdvancedTabStartAtLoginRegistersOnSaveAndOnlyOnReachesTheFile) {
    DialogRig rig;
    // checked: the box at Save; calls: the registrations that Save asks for.
    struct Step {
        bool checked;
        std::vector<bool> calls;
        bool in_file;
    } steps[] = {
        {false, {}, false},     // off and never on: nothing is touched
        {true, {true}, true},   // switched on
        {true, {true}, true},   // still on: renewed (the program may have moved)
        {false, {false}, false} // switched off: removed
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "checked " << step.checked << " after " << rig.settings.start_at_login);
        SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
        EXPECT_EQ(dlg.var_start_at_login->isChecked(), rig.settings.start_at_login == "on");
        dlg.var_start_at_login->setChecked(step.checked);
        rig.login_calls.clear();
        dlg.b_save->click();
        EXPECT_EQ(rig.login_calls, step.calls);
        EXPECT_EQ(rig.settings.start_at_login, step.checked ? "on" : "off");
        EXPECT_EQ(read_file(rig.config).find("\"start_at_login\": \"on\"") != std::string::npos, step.in_file);
        EXPECT_EQ(read_file(rig.config).find("start_at_login") != std::string::npos, step.in_file);
        EXPECT_TRUE(rig.boxes.empty());
    }

    // A registration that fails: an error box, and the box and the file stay off.
    rig.login_error = "HKEY_CURRENT_USER\\...\\Run: Access is denied.";
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_start_at_login->setChecked(true);
    dlg.b_save->click();
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].kind, BoxKind::Error);
    EXPECT_THAT(rig.boxes[0].text.toStdString(), ::testing::HasSubstr("Access is denied."));
    EXPECT_FALSE(dlg.var_start_at_login->isChecked());
    EXPECT_EQ(rig.settings.start_at_login, "off");
    EXPECT_EQ(read_file(rig.config).find("start_at_login"), std::string::npos);
}

TEST(SettingsDialog, ApplyWithRightsThenCancelLeavesTheRecordChangedAndNoFile) {
    DialogRig rig;
    fs::remove(rig.config);
    rig.admin = true;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.show();
    dlg.var_voice_ip->setText(QStringLiteral(" 192.0.2.10 "));
    dlg.var_voice_if->setCurrentIndex(0);
    dlg.var_webhook->setText(QStringLiteral("http://127.0.0.1:9/changed"));
    dlg.b_apply->click();
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].kind, BoxKind::Information);
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("Apply Networks"));
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("Network IP configuration applied.\nHost routes will be created "
                                                "automatically per target when you Start monitoring."));
    EXPECT_THAT(rig.adds(), ElementsAre(Argv{"netsh", "interface", "ip", "add", "address", "name=Ethernet",
                                             "192.0.2.10", "255.255.255.0"}));
    EXPECT_TRUE(dlg.isVisible()) << "the dialog stays open";
    dlg.b_cancel->click();
    EXPECT_EQ(rig.settings.voice_local_ip, "192.0.2.10");
    EXPECT_EQ(rig.settings.webhook_url, "http://127.0.0.1:9/changed");
    EXPECT_FALSE(fs::exists(rig.config));
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST(SettingsDialog, ApplyWithAFailingProfileShowsTheErrorBox) {
    DialogRig rig;
    rig.admin = true;
    rig.settings.voice_local_ip = "192.0.2.10"; // interface chosen below is missing
    rig.settings.internet_local_ip = "198.51.100.10";
    rig.settings.internet_gateway = "198.51.100.1";
    rig.settings.internet_interface = "Gone Adapter";
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_voice_if->setCurrentIndex(-1);
    dlg.var_voice_if->setPlaceholderText(QString());
    dlg._apply_networks_click();
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("Apply Networks"));
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("Some items failed:\n\nVoice: choose an Interface.\n"
                                                "Internet: could not resolve IF index for Gone Adapter."));
    // Internet was applied after the failing Voice profile.
    EXPECT_THAT(rig.adds(), ElementsAre(Argv{"netsh", "interface", "ip", "add", "address", "name=Gone Adapter",
                                             "198.51.100.10", "255.255.255.0"}));
}

TEST(SettingsDialog, WithoutRightsAnsweringNoAppliesNothingAndWritesNoFile) {
    DialogRig rig;
    fs::remove(rig.config);
    std::ofstream(rig.config) << "previous";
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.show();
    dlg.var_voice_ip->setText(QStringLiteral("192.0.2.10"));
    dlg.b_apply->click();
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].kind, BoxKind::Question);
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("Admin required"));
    EXPECT_EQ(rig.boxes[0].text,
              QStringLiteral("Applying IPs/routes needs Administrator rights.\nRestart the app as admin now?"));
    EXPECT_TRUE(rig.adds().empty());
    EXPECT_TRUE(rig.restarts.empty());
    EXPECT_EQ(read_file(rig.config), "previous");
    EXPECT_EQ(rig.settings.voice_local_ip, "192.0.2.10");
    EXPECT_TRUE(dlg.isVisible());
}

TEST(SettingsDialog, WithoutRightsAnsweringYesSavesAndReportsADeclinedRestart) {
    DialogRig rig;
    rig.answer_yes = true;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_voice_ip->setText(QStringLiteral("192.0.2.10"));
    dlg._apply_networks_click();
    EXPECT_THAT(rig.restarts, ElementsAre(std::vector<std::string>{"--auto-apply-net"}));
    EXPECT_EQ(read_file(rig.config), settings_file_text(rig.settings));
    ASSERT_EQ(rig.boxes.size(), 2u);
    EXPECT_EQ(rig.boxes[1].kind, BoxKind::Error);
    EXPECT_EQ(rig.boxes[1].title, QStringLiteral("Admin required"));
    EXPECT_EQ(rig.boxes[1].text,
              QStringLiteral("Could not restart as admin: the request for administrator rights was declined"));
    EXPECT_TRUE(rig.adds().empty());
}

TEST(SettingsDialog, CsvOpenAndBrowse) {
    DialogRig rig;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_csv->setText(QString::fromStdString((test::gui_test_home() / "not-yet.csv").string()));
    dlg._open_csv();
    dlg.var_csv->setText(QStringLiteral("   "));
    dlg._open_csv();
    ASSERT_EQ(rig.boxes.size(), 2u);
    for (const Box& b : rig.boxes) {
        EXPECT_EQ(b.kind, BoxKind::Information);
        EXPECT_EQ(b.title, QStringLiteral("CSV"));
        EXPECT_EQ(b.text, QStringLiteral("CSV file not found yet."));
    }
    dlg.var_csv->setText(QStringLiteral("C:\\logs\\site.csv"));
    dlg._pick_csv();
    EXPECT_THAT(rig.proposed_names, ElementsAre(QStringLiteral("site.csv")));
    const struct {
        const char* entry;
        const char* proposed;
    } cases[] = {{"C:\\logs\\site.csv", "site.csv"}, {"", "corvane_log.csv"}, {"/var/log/x.csv", "x.csv"},
                 {"D:site.csv", "site.csv"},         {"plain.csv", "plain.csv"}, {"dir/", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(proposed_csv_name(QString::fromUtf8(c.entry)), QString::fromUtf8(c.proposed)) << c.entry;
}

// The receiving server is a POSIX helper; the Windows release tests post to a server of their own.
#ifndef _WIN32
TEST(SettingsDialog, TestWebhookBoxes) {
    test::HttpReceiver server;
    ASSERT_TRUE(server.ok());
    DialogRig rig;
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    const struct {
        const char* url;
        const char* headers;
        BoxKind kind;
        const char* title;
        const char* text; // a prefix
    } cases[] = {
        {"   ", "{}", BoxKind::Warning, "Webhook", "Set a URL first."},
        {"URL", "[1, 2]", BoxKind::Error, "Headers", "Invalid headers JSON: Headers must be a JSON object"},
        {"URL", "{broken", BoxKind::Error, "Headers", "Invalid headers JSON: [json.exception.parse_error"},
        {"URL", "", BoxKind::Information, "Webhook", "HTTP 200 OK"},
        {"URL", R"({"X-Key": "k"})", BoxKind::Information, "Webhook", "HTTP 200 OK"},
        {"no scheme here", "{}", BoxKind::Error, "Webhook", "Failed: "},
        {"http://127.0.0.1:1/closed", "{}", BoxKind::Error, "Webhook", "Failed: "},
    };
    for (const auto& c : cases) {
        rig.boxes.clear();
        const QString url = QString::fromUtf8(c.url) == QStringLiteral("URL") ? QString::fromStdString(server.url())
                                                                             : QString::fromUtf8(c.url);
        dlg.var_webhook->setText(url);
        dlg.txt_headers->setPlainText(QString::fromUtf8(c.headers));
        dlg._test_webhook();
        ASSERT_EQ(rig.boxes.size(), 1u) << c.url << " " << c.headers;
        EXPECT_EQ(rig.boxes[0].kind, c.kind) << c.headers;
        EXPECT_EQ(rig.boxes[0].title, QString::fromUtf8(c.title)) << c.headers;
        EXPECT_TRUE(rig.boxes[0].text.startsWith(QString::fromUtf8(c.text))) << rig.boxes[0].text.toStdString();
    }
    ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 2; }));
    const auto reqs = server.requests();
    auto content_type = [](const test::ReceivedRequest& r) {
        for (const auto& [n, v] : r.headers)
            if (QString::fromStdString(n).compare(QStringLiteral("content-type"), Qt::CaseInsensitive) == 0)
                return v;
        return std::string();
    };
    EXPECT_EQ(content_type(reqs[0]), "application/json");
    EXPECT_EQ(reqs[0].body, "{\"text\": \"Corvane webhook test \\u2705\"}");
    EXPECT_THAT(content_type(reqs[1]), ::testing::Not(HasSubstr("application/json")));
    EXPECT_TRUE(rig.settings.webhook_url.empty()) << "the test saves nothing";
}

// The format combo offers the four labels, starts at the saved format, sends Test Webhook in the
// chosen one, and reaches the file only when it is not Slack's.
TEST(SettingsDialog, WebhookFormatComboTestAndSave) {
    test::HttpReceiver server;
    ASSERT_TRUE(server.ok());
    DialogRig rig;
    {
        SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
        ASSERT_EQ(dlg.var_webhook_format->count(), 4);
        const QStringList labels = {"Slack / plain text", "Teams (Workflows)", "Discord", "Generic JSON"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dlg.var_webhook_format->itemText(i), labels[i]);
        EXPECT_EQ(dlg.var_webhook_format->currentIndex(), 0);
        dlg.var_webhook->setText(QString::fromStdString(server.url()));
        const char* expected_start[] = {"{\"text\": ", "{\"type\":\"message\",",
                                        "{\"content\":", "{\"kind\":\"test\","};
        for (int i = 0; i < 4; ++i) {
            dlg.var_webhook_format->setCurrentIndex(i);
            dlg._test_webhook();
            ASSERT_TRUE(test::wait_until(
                [&] { return server.requests().size() == static_cast<std::size_t>(i + 1); }));
            EXPECT_EQ(server.requests().back().body.rfind(expected_start[i], 0), 0u)
                << server.requests().back().body;
            EXPECT_NE(server.requests().back().body.find("Corvane webhook test \\u2705"), std::string::npos);
        }
        dlg.var_webhook_format->setCurrentIndex(0);
        dlg.b_save->click();
        EXPECT_EQ(read_file(rig.config).find("webhook_format"), std::string::npos);
    }
    SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, rig.services());
    dlg.var_webhook_format->setCurrentIndex(1);
    dlg.b_save->click();
    EXPECT_EQ(rig.settings.webhook_format, "teams");
    EXPECT_EQ(load_settings(rig.config.string()).webhook_format, "teams");
    SettingsDialog again(nullptr, rig.settings, rig.netcfg, rig.services());
    EXPECT_EQ(again.var_webhook_format->currentText(), QStringLiteral("Teams (Workflows)"));
}
#endif

// The notifications tab: its fields come from the record and go back into it on Save (the file
// holding only what is not at its default); Test E-mail says what is missing, what failed, or whom
// it reached.
TEST(SettingsDialog, NotificationsTabSavesItsFieldsAndTestsTheMail) {
    DialogRig rig;
    rig.settings.notify_reminder_min = "15";
    rig.settings.alert_jitter_ms = "40";
    std::vector<MailSettings> mails;
    std::optional<std::string> mail_result;
    auto services = rig.services();
    services.send_mail = [&](const MailSettings& m, const NotifyMessage& n) {
        mails.push_back(m);
        EXPECT_EQ(n.line, MAIL_TEST_MESSAGE);
        return mail_result;
    };
    {
        SettingsDialog dlg(nullptr, rig.settings, rig.netcfg, services);
        EXPECT_TRUE(dlg.var_notify_resolved->isChecked());
        EXPECT_EQ(dlg.var_reminder_min->text(), QStringLiteral("15"));
        EXPECT_EQ(dlg.var_alert_p95->text(), QString());
        EXPECT_EQ(dlg.var_alert_jitter->text(), QStringLiteral("40"));

        dlg.var_smtp_server->setText(QStringLiteral(" mail.example "));
        dlg._test_email();
        ASSERT_EQ(rig.boxes.size(), 1u);
        EXPECT_EQ(rig.boxes[0].kind, BoxKind::Warning);
        EXPECT_TRUE(mails.empty()) << "nothing is sent without a sender and a recipient";
        dlg.var_mail_from->setText(QStringLiteral("corvane@example.org"));
        dlg.var_mail_to->setText(QStringLiteral("a@example.org, b@example.org"));
        mail_result = "E-mail send failed: Login denied (server reply 535)";
        dlg._test_email();
        mail_result.reset();
        dlg._test_email();
        ASSERT_EQ(rig.boxes.size(), 3u);
        EXPECT_EQ(rig.boxes[1].kind, BoxKind::Error);
        EXPECT_EQ(rig.boxes[1].text, QStringLiteral("E-mail send failed: Login denied (server reply 535)"));
        EXPECT_EQ(rig.boxes[2].kind, BoxKind::Information);
        EXPECT_EQ(rig.boxes[2].text, QStringLiteral("Sent to 2 recipients."));
        ASSERT_EQ(mails.size(), 2u);
        EXPECT_EQ(mails[0].server, "mail.example");
        EXPECT_EQ(mails[0].to, (std::vector<std::string>{"a@example.org", "b@example.org"}));
        EXPECT_TRUE(rig.settings.smtp_server.empty()) << "the test saves nothing";

        dlg.var_notify_resolved->setChecked(false);
        dlg.var_reminder_min->setText(QString());
        dlg.var_alert_p95->setText(QStringLiteral("250.5"));
        dlg.var_alert_jitter->setText(QStringLiteral("."));
        dlg.b_save->click();
    }
    EXPECT_EQ(rig.settings.notify_resolved, "off");
    EXPECT_EQ(rig.settings.notify_reminder_min, "0");
    EXPECT_EQ(rig.settings.alert_p95_ms, "250.5");
    EXPECT_EQ(rig.settings.alert_jitter_ms, "") << "a half-typed limit is no limit";
    EXPECT_EQ(rig.settings.smtp_server, "mail.example");
    EXPECT_EQ(rig.settings.mail_to, "a@example.org, b@example.org");
    const std::string file = read_file(rig.config);
    EXPECT_EQ(file, settings_file_text(rig.settings));
    EXPECT_NE(file.find("\"alert_p95_ms\": \"250.5\""), std::string::npos) << file;
    EXPECT_EQ(file.find("alert_jitter_ms"), std::string::npos) << file;
    EXPECT_EQ(file.find("notify_reminder_min"), std::string::npos) << file;
}

TEST(SettingsDialog, StartupDialogOnlyWithOptionAndRights) {
    DialogRig rig;
    SettingsServices s = rig.services();
    // Closes the start-up dialog as soon as it shows.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<SettingsDialog*>(w); d && d->isVisible())
                d->reject();
    });
    rig.admin = true;
    EXPECT_TRUE(run_startup_settings(nullptr, rig.settings, rig.netcfg, true, s));
    rig.admin = false;
    EXPECT_FALSE(run_startup_settings(nullptr, rig.settings, rig.netcfg, true, s));
    rig.admin = true;
    EXPECT_FALSE(run_startup_settings(nullptr, rig.settings, rig.netcfg, false, s));
    EXPECT_TRUE(rig.adds().empty());
}

} // namespace
} // namespace corvane

CORVANE_GUI_TEST_MAIN()
