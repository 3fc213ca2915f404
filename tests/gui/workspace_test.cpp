// The window's workspace: targets and their parameters written on every change, and read back by
// the next window, which re-traces them and starts again those that were running. System tools
// are answered by a fake runner (a trace from the fixtures, every ping answered).
#include "gui_test_env.h"

#include "core/settings/app_settings.h"
#include "core/settings/workspace.h"
#include "support/common/fake_runner.h"
#include "ui/corvane_gui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvane;
namespace fs = std::filesystem;
using corvane::test::FakeRunner;
using corvane::test::fixture;
using corvane::test::wait_until;
using corvane::test::wait_with_events;

namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string reply = fixture("ping/linux_reply.txt");
        const std::string trace = fixture("trace/linux_numeric.txt");
        runner = std::make_shared<FakeRunner>([reply, trace](const Argv& a) -> CommandResult {
            if (a.empty())
                return {1, ""};
            if (a[0] == "traceroute")
                return a.back() == "10.0.0.10" || a.back() == "10.0.0.1" ? CommandResult{0, trace}
                                                                         : CommandResult{1, ""};
            if (a[0] == "ping")
                return a.size() == 2 && a[1] == "-h"
                           ? CommandResult{2, "Usage: ping [-I interface] destination"}
                           : CommandResult{0, reply};
            return {1, ""};
        });
    }

    void TearDown() override { close(); }

    void open() {
        GuiOptions o;
        o.deps.runner = runner;
        o.deps.dialect = &linux_dialect();
        o.deps.whois_lookup = {};
        o.arm_ticks = false;
        o.message_box = [](QWidget*, BoxKind, const QString&, const QString&) { return false; };
        o.end_program = [] {};
        o.workspace_path = path.string();
        gui = std::make_unique<CorvaneGui>(false, std::move(o));
        gui->show();
    }

    // Closes the window once its traces have landed; waits for its monitor threads to end.
    void close() {
        if (!gui)
            return;
        wait_with_events([&] { return str(gui->status->text()).find(" …") == std::string::npos; });
        std::vector<std::shared_ptr<ProbeMonitor>> threads;
        for (const auto& [key, watch] : gui->session().targets()) {
            threads.insert(threads.end(), watch->monitors.begin(), watch->monitors.end());
            watch->stop();
        }
        gui.reset();
        EXPECT_TRUE(wait_until([&] {
            return std::all_of(threads.begin(), threads.end(), [](const auto& m) { return m->finished(); });
        }));
    }

    std::string add(const std::string& typed) {
        gui->e_target->setText(QString::fromStdString(typed));
        QTest::mouseClick(gui->b_add_host, Qt::LeftButton);
        return gui->get_selected_target().first;
    }

    std::vector<std::string> hosts() const {
        std::vector<std::string> keys;
        for (int i = 0; i < gui->lb_hosts->count(); ++i)
            keys.push_back(str(gui->lb_hosts->item(i)->text()));
        return keys;
    }

    void set_restore(const char* value) {
        AppSettings s = gui->session().settings_copy();
        s.restore_targets = value;
        gui->session().set_settings(s);
        fs::create_directories(fs::path(CONFIG_PATH()).parent_path());
        ASSERT_EQ(save_settings(s), std::nullopt);
    }

    fs::path dir = test::gui_test_home() / "workspace";
    fs::path path = dir / "corvane_workspace.json";
    std::shared_ptr<FakeRunner> runner;
    std::unique_ptr<CorvaneGui> gui;
};

TEST_F(Workspace, TargetsComeBackWithTheirParametersAndTheRunningOnesRestart) {
    open();
    EXPECT_TRUE(hosts().empty());
    const std::string first = add("10.0.0.10");
    QTest::mouseClick(gui->b_discover, Qt::LeftButton);
    ASSERT_TRUE(wait_with_events([&] { return !gui->session().find(first)->hops()->empty(); }));
    gui->e_thresh->setText("25");
    gui->e_window->setText("30");
    gui->e_interval->setText("0.5");
    gui->e_hystN->setText("2");
    gui->e_hystK->setText("4");
    gui->e_cool->setText("90");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    ASSERT_TRUE(gui->session().find(first)->running);
    // A second target, never started, with SIP settings.
    const std::string second = add("10.0.0.1");
    gui->var_sip_enable->setChecked(true);
    gui->e_sip_ip->setText("192.0.2.50");
    gui->e_sip_ports->setText("5060,5070");
    gui->cb_sip_proto->setCurrentText("TCP");
    QTest::mouseClick(gui->b_apply_sip, Qt::LeftButton);
#ifndef _WIN32
    // Owner-only, as the settings (on Windows the folder's access list sees to that).
    const auto perms = fs::status(path).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
    close();

    open();
    EXPECT_EQ(hosts(), (std::vector<std::string>{first, second}));
    const auto one = gui->session().find(first);
    const auto two = gui->session().find(second);
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(wait_with_events([&] { return one->running && !two->hops()->empty(); }));
    EXPECT_FALSE(two->running);
    EXPECT_EQ(one->alert_threshold, 25.0);
    EXPECT_EQ(one->window, 30);
    EXPECT_EQ(one->interval, 0.5);
    EXPECT_EQ(gui->session().hystN, 2);
    EXPECT_EQ(gui->session().hystK, 4);
    EXPECT_EQ(gui->session().cooldown, 90);
    EXPECT_EQ(one->monitors.size(), one->hops()->size());
    EXPECT_TRUE(two->sip_enabled);
    EXPECT_EQ(two->sip_server_ip, "192.0.2.50");
    EXPECT_EQ(two->sip_ports, (std::vector<int>{5060, 5070}));
    EXPECT_EQ(two->sip_proto, "TCP");

    // Stopped and removed: the next window has one target, not running.
    gui->lb_hosts->setCurrentRow(0);
    QTest::mouseClick(gui->b_stop, Qt::LeftButton);
    gui->lb_hosts->setCurrentRow(1);
    QTest::mouseClick(gui->b_remove, Qt::LeftButton);
    close();
    open();
    EXPECT_EQ(hosts(), (std::vector<std::string>{first}));
    ASSERT_TRUE(wait_with_events([&] { return !gui->session().find(first)->hops()->empty(); }));
    EXPECT_FALSE(gui->session().find(first)->running);

    // With "Restore targets at start" off the window starts empty.
    set_restore("off");
    close();
    open();
    EXPECT_TRUE(hosts().empty());
    set_restore("on");
    close();
}

TEST_F(Workspace, AnUnreadableFileIsKeptAsideAndTheWindowStartsEmpty) {
    const std::string broken = "{\"version\": 1, \"targets\": [{\"key\": 3}]}";
    for (const std::string& text : {std::string("{not json"), broken}) {
        SCOPED_TRACE(text);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(path, std::ios::binary) << text;
        open();
        EXPECT_TRUE(hosts().empty());
        const std::string line = str(gui->status->text());
        EXPECT_NE(line.find("could not be read"), std::string::npos) << line;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("corvane_workspace.json.unreadable-"))
                aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), text);
        EXPECT_NE(line.find(aside[0].string()), std::string::npos) << line;
        // The next change writes a new workspace; the one kept aside stays as it was.
        add("10.0.0.10");
        EXPECT_NE(read_file(path).find("\"host\": \"10.0.0.10\""), std::string::npos);
        EXPECT_EQ(read_file(aside[0]), text);
        close();
    }
}

} // namespace

CORVANE_GUI_TEST_MAIN()
