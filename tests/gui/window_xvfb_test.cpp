// The window on a real X server (Xvfb, started by CTest through xvfb-run) with the system's own
// traceroute and ping against 127.0.0.1.
//
// Two parts: the program `corvane` itself is started with a private HOME and must come up, stay
// up, create its CSV log with the header at the default path and map a window with its title;
// then the same window class is driven in this process through its widgets with QTest (typing the
// host, pressing Add Host, Discover Path and Start), ticks for a few seconds and is saved as a PNG
// in the build folder. Driving it in-process keeps test-only hooks out of the program.
#include "gui_test_env.h"

#include "core/history/csv_log.h"
#include "core/enrichment/http_get.h"
#include "core/settings/paths.h"
#include "support/posix/loopback_server.h"
#include "ui/app_menu.h"
#include "ui/corvane_gui.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace corvane;
using corvane::test::wait_with_events;

// The xcb platform talks to D-Bus, whose library keeps a buffer until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

const char* const kTitle = "Corvane (GUI) — ICMP + SIP, CSV, WHOIS, Analysis";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has_display() { return qgetenv("QT_QPA_PLATFORM") == "xcb" && !qgetenv("DISPLAY").isEmpty(); }

// What a program prints for --version.
std::string version_line(const char* path) {
    QProcess p;
    p.start(path, {"--version"});
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return "(failed)";
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
}

// One version everywhere: the About box shows v2.0, both programs print the same with --version,
// and the metrics' build_info (below) carries it too.
TEST(Version, TheAboutBoxAndBothProgramsAgree) {
    const std::string about = about_text().toStdString();
    const std::string first = about.substr(0, about.find('\n'));
    EXPECT_EQ(first, "Corvane (GUI) v2.0");
    const std::string version = first.substr(first.rfind(" v") + 2);
    EXPECT_EQ(version, CORVANE_VERSION);
    EXPECT_EQ(version_line(CORVANE_GUI_PATH), "corvane " + version);
    EXPECT_EQ(version_line(CORVANE_CLI_PATH), "corvane-cli " + version);
}

TEST(WindowOnX, TheProgramStartsWithItsTitleAndCreatesTheLog) {
    if (!has_display())
        GTEST_SKIP() << "no X display (xvfb-run is missing)";
    const std::filesystem::path home = corvane::test::gui_test_home().parent_path() / "program-home";
    std::filesystem::create_directories(home);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.remove("APPDATA");
    env.remove("XDG_CONFIG_HOME");
    // The metrics endpoint on a loopback port that was free a moment ago.
    int port = 0;
    const int probe = corvane::test::listen_loopback(port);
    ASSERT_GE(probe, 0);
    ::close(probe);
    const std::string metrics_url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    env.insert("CORVANE_METRICS_LISTEN", QString::number(port));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    // Options Qt would read for itself are not read: the window keeps its title and platform.
    program.start(CORVANE_GUI_PATH, {"-qwindowtitle", "X", "-platform", "bogus"});
    ASSERT_TRUE(program.waitForStarted(10000));

    const auto csv = home / "corvane_log.csv";
    EXPECT_TRUE(wait_with_events([&] { return read_file(csv) == csv_header_line(); },
                                 std::chrono::milliseconds(20000)));
    EXPECT_TRUE(std::filesystem::is_directory(home / ".config" / "Corvane"));

    // Its top-level window is mapped under the full title.
    const QString xwininfo = QStandardPaths::findExecutable("xwininfo");
    if (!xwininfo.isEmpty()) {
        EXPECT_TRUE(wait_with_events(
            [&] {
                QProcess list;
                list.start(xwininfo, {"-root", "-tree"});
                list.waitForFinished(5000);
                return QString::fromUtf8(list.readAllStandardOutput()).contains(QString::fromUtf8(kTitle));
            },
            std::chrono::milliseconds(20000)));
    }
    // Still running after a few ticks, and serving its metrics.
    QTest::qWait(2500);
    EXPECT_EQ(program.state(), QProcess::Running);
    const auto metrics = http_get(metrics_url, 5.0);
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("corvane_build_info{version=\"" CORVANE_VERSION "\",revision=\""),
              std::string::npos)
        << metrics->body;
    program.kill();
    program.waitForFinished(5000);
}

TEST(WindowOnX, MonitorsLoopbackThroughTheWidgets) {
    if (!has_display())
        GTEST_SKIP() << "no X display (xvfb-run is missing)";
    std::vector<std::string> boxes;
    GuiOptions o;
    o.workspace_path = ""; // the programs started by the other tests find no targets of this one
    CorvaneGui gui(false, std::move(o)); // the program's own tools, clock and tick
    gui.message_box = [&](QWidget*, BoxKind, const QString& title, const QString& text) {
        boxes.push_back(title.toStdString() + ": " + text.toStdString());
        return false;
    };
    gui.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));
    EXPECT_EQ(gui.windowTitle().toStdString(), kTitle);

    QTest::keyClicks(gui.e_target, "127.0.0.1");
    QTest::mouseClick(gui.b_add_host, Qt::LeftButton);
    ASSERT_EQ(gui.lb_hosts->count(), 1);
    const std::string key = "127.0.0.1 [1]";
    EXPECT_EQ(gui.lb_hosts->item(0)->text().toStdString(), key);

    QTest::mouseClick(gui.b_discover, Qt::LeftButton);
    ASSERT_TRUE(wait_with_events([&] { return gui.status->text().startsWith("Discovered"); },
                                 std::chrono::milliseconds(60000)))
        << gui.status->text().toStdString();
    EXPECT_EQ(gui.status->text().toStdString(), "Discovered 1 hops for " + key + ".");
    EXPECT_TRUE(boxes.empty());

    QTest::mouseClick(gui.b_start, Qt::LeftButton);
    EXPECT_EQ(gui.status->text().toStdString(),
              "Monitoring " + key + " on Auto (alert hop #1, thr 10.0%, H3/5, cd 120s)");

    // A few ticks: the hop row fills with statistics and the pane with the verdict.
    ASSERT_TRUE(wait_with_events(
        [&] {
            return gui.tree->topLevelItemCount() == 1 && gui.tree->topLevelItem(0)->text(9).toInt() >= 4 &&
                   !gui.analysis_box->toPlainText().isEmpty();
        },
        std::chrono::milliseconds(30000)));
    const QTreeWidgetItem* row = gui.tree->topLevelItem(0);
    EXPECT_EQ(row->text(0).toStdString(), "1");
    EXPECT_EQ(row->text(1).toStdString(), "127.0.0.1");
    EXPECT_EQ(row->text(5).toStdString(), "0.0");
    EXPECT_EQ(row->text(10).toStdString(), "0.0");

    const std::string png = (QCoreApplication::applicationDirPath() + "/corvane_window.png").toStdString();
    EXPECT_TRUE(gui.grab().save(QString::fromStdString(png), "PNG"));
    std::cout << "window saved to " << png << std::endl;

    // The log at the default path in the private home, with its header.
    EXPECT_EQ(DEFAULT_CSV(), (corvane::test::gui_test_home() / "corvane_log.csv").string());
    const std::string log = read_file(DEFAULT_CSV());
    EXPECT_EQ(log.substr(0, csv_header_line().size()), csv_header_line());
    EXPECT_NE(log.find(",analysis," + key + ","), std::string::npos);

    for (const auto& [k, watch] : gui.session().targets())
        watch->stop();
}

// With "Minimise to the tray icon" on and a tray on the desktop (trayer here), the minimised window
// leaves the taskbar and the icon brings it back; without the option it only minimises.
TEST(WindowOnX, MinimisedToTheTrayAndBack) {
    if (!has_display())
        GTEST_SKIP() << "no X display (xvfb-run is missing)";
    const QString trayer = QStandardPaths::findExecutable("trayer");
    if (trayer.isEmpty())
        GTEST_SKIP() << "trayer is missing";
    QProcess host;
    host.start(trayer, {});
    ASSERT_TRUE(host.waitForStarted(10000));
    ASSERT_TRUE(wait_with_events([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                 std::chrono::milliseconds(20000)));
    {
        CorvaneGui gui;
        ASSERT_TRUE(gui.tray->available());
        gui.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&gui));
        gui.showMinimized();
        ASSERT_TRUE(wait_with_events([&] { return gui.isMinimized(); }, std::chrono::milliseconds(20000)));
        QTest::qWait(300);
        EXPECT_TRUE(gui.isVisible()) << "off by default: only minimised";

        AppSettings s = gui.session().settings_copy();
        s.minimize_to_tray = "on";
        gui.session().set_settings(s);
        gui.tray->restore_window();
        ASSERT_TRUE(wait_with_events([&] { return !gui.isMinimized(); }, std::chrono::milliseconds(20000)));
        gui.showMinimized();
        EXPECT_TRUE(wait_with_events([&] { return !gui.isVisible(); }, std::chrono::milliseconds(20000)));
        gui.tray->restore_window();
        EXPECT_TRUE(wait_with_events([&] { return gui.isVisible() && !gui.isMinimized(); },
                                     std::chrono::milliseconds(20000)));
    }
    host.kill();
    host.waitForFinished(5000);
}

} // namespace

CORVANE_GUI_TEST_MAIN()
