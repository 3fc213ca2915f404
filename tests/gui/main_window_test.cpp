// The main window driven through its widgets, with the system tools answered by a fake runner
// (traceroute output from fixtures, ping replies or losses per address).
#include "gui_test_env.h"

#include "core/history/csv_log.h"
#include "core/platform/icmp.h"
#include "core/settings/paths.h"
#include "support/common/fake_runner.h"
#include "ui/app_menu.h"
#include "ui/corvane_gui.h"
#include "ui/panes/incidents_pane.h"
#include "ui/panes/pane_layout.h"
#include "ui/settings_dialog.h"

#include <gmock/gmock.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QFocusEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QStyleOptionFrame>
#include <QTreeWidget>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace corvane;
namespace fs = std::filesystem;
using corvane::test::FakeRunner;
using corvane::test::fixture;
using corvane::test::wait_until;
using corvane::test::wait_with_events;

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Box {
    BoxKind kind;
    std::string title;
    std::string text;
};

// What the fake tools answer: a trace per target, and the addresses whose pings are lost.
struct FakeNet {
    std::map<std::string, std::string> traces;
    std::set<std::string> silent;
    // While set, every ping waits (the window stays empty although the round was counted as sent).
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
    // A later route: once set (from the test's thread, before the trace that should see it), the
    // target's traces answer this instead.
    std::shared_ptr<std::map<std::string, std::string>> later =
        std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<std::mutex> later_mutex = std::make_shared<std::mutex>();
};

FakeNet default_net() {
    FakeNet net;
    net.traces["10.0.0.10"] = fixture("trace/linux_numeric.txt");
    net.traces["10.0.0.1"] = fixture("trace/linux_numeric.txt");
    net.silent.insert("198.51.100.2");
    return net;
}

std::shared_ptr<FakeRunner> fake_tools(const FakeNet& net) {
    const std::string reply = fixture("ping/linux_reply.txt");
    const std::string timeout = fixture("ping/linux_timeout.txt");
    return std::make_shared<FakeRunner>([net, reply, timeout](const Argv& a) -> CommandResult {
        if (a.empty())
            return {1, ""};
        if (a[0] == "traceroute") {
            {
                std::lock_guard<std::mutex> g(*net.later_mutex);
                if (auto it = net.later->find(a.back()); it != net.later->end())
                    return CommandResult{0, it->second};
            }
            auto it = net.traces.find(a.back());
            return it == net.traces.end() ? CommandResult{1, ""} : CommandResult{0, it->second};
        }
        if (a[0] == "ping") {
            if (a.size() == 2 && a[1] == "-h")
                return {2, "Usage: ping [-I interface] destination"};
            while (net.hold->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return net.silent.count(a.back()) ? CommandResult{1, timeout} : CommandResult{0, reply};
        }
        return {1, ""};
    });
}

std::string str(const QString& s) { return s.toStdString(); }

Rows rows_of(const QTreeWidget* t) {
    Rows rows;
    for (int r = 0; r < t->topLevelItemCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < t->columnCount(); ++c)
            row.push_back(str(t->topLevelItem(r)->text(c)));
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> items_of(const QComboBox* c) {
    std::vector<std::string> items;
    for (int i = 0; i < c->count(); ++i)
        items.push_back(str(c->itemText(i)));
    return items;
}

std::vector<std::string> hosts_of(const QListWidget* l) {
    std::vector<std::string> keys;
    for (int i = 0; i < l->count(); ++i)
        keys.push_back(str(l->item(i)->text()));
    return keys;
}

// A sound output that plays nothing: the music "plays" until its stop signal and counts starts.
struct QuietSound {
    std::shared_ptr<std::atomic<int>> music_starts = std::make_shared<std::atomic<int>>(0);
    SoundOutput output() const {
        return SoundOutput{[starts = music_starts](const std::string&, const std::function<bool()>& wait_stop) {
                               ++*starts;
                               while (!wait_stop()) {
                               }
                               return true;
                           },
                           [] { return true; }, [](std::chrono::milliseconds) {}, {}};
    }
};

class Window : public ::testing::Test {
protected:
    // `tweak` changes the options last; `auto_apply_net` is the command-line option.
    void make(FakeNet net = default_net(), bool admin = true, bool arm_ticks = false,
              const std::function<void(GuiOptions&)>& tweak = {}, bool auto_apply_net = false) {
        net_ = net;
        runner = fake_tools(net);
        GuiOptions o;
        o.deps.runner = runner;
        o.deps.dialect = &linux_dialect();
        o.deps.whois_lookup = {};
        o.arm_ticks = arm_ticks;
        o.is_admin = [admin] { return admin; };
        o.message_box = [this](QWidget*, BoxKind k, const QString& title, const QString& text) {
            boxes.push_back({k, str(title), str(text)});
            // Adding a host that is there already: confirmed unless a test says otherwise.
            return k == BoxKind::Question && str(title) == "Add Host" && add_again;
        };
        o.sound = sound.output();
        o.end_program = [this] { ++end_requests; };
        o.settings_services.config_path = (test::gui_test_home() / "window_settings.json").string();
        o.workspace_path = ""; // each test begins with an empty window
        if (tweak)
            tweak(o);
        gui = std::make_unique<CorvaneGui>(auto_apply_net, std::move(o));
        gui->show();
    }

    void TearDown() override {
        if (!gui)
            return;
        net_.hold->store(false);
        gui->stop_alarm();
        EXPECT_TRUE(gui->alarm->wait_sound_idle(std::chrono::seconds(5)));
        // Discoveries still on their way must land before the window goes.
        wait_with_events([&] { return pending_discoveries_done(); });
        for (const auto& [key, watch] : gui->session().targets()) {
            keep_threads_of(*watch);
            watch->stop();
        }
        gui.reset();
        // Monitor threads are detached: the test ends only when each one has ended.
        EXPECT_TRUE(wait_until([&] {
            for (const auto& m : threads_)
                if (!m->finished())
                    return false;
            return true;
        }));
        threads_.clear();
    }

    // Remembers the watch's monitors and probes, so that TearDown waits for their threads.
    void keep_threads_of(const TargetWatch& w) {
        threads_.insert(threads_.end(), w.monitors.begin(), w.monitors.end());
        threads_.insert(threads_.end(), w.sip_monitors.begin(), w.sip_monitors.end());
    }

    bool pending_discoveries_done() {
        return str(gui->status->text()).find(" …") == std::string::npos;
    }

    std::string add(const std::string& typed) {
        gui->e_target->setText(QString::fromStdString(typed));
        QTest::mouseClick(gui->b_add_host, Qt::LeftButton);
        return gui->get_selected_target().first;
    }

    void select(const std::string& key) {
        const auto found = gui->lb_hosts->findItems(QString::fromStdString(key), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        gui->lb_hosts->setCurrentItem(found.front());
    }

    // The user's pick of an entry in a read-only box.
    static void pick(QComboBox* c, const QString& text) {
        const int i = c->findText(text);
        ASSERT_GE(i, 0) << str(text);
        c->setCurrentIndex(i);
        emit c->activated(i);
    }

    void discover() {
        QTest::mouseClick(gui->b_discover, Qt::LeftButton);
        ASSERT_TRUE(wait_with_events([&] { return pending_discoveries_done(); }));
    }

    std::string status() const { return str(gui->status->text()); }

    void set_entries(const std::vector<std::string>& values) {
        QLineEdit* entries[] = {gui->e_thresh, gui->e_window, gui->e_interval,
                                gui->e_hystN,  gui->e_hystK,  gui->e_cool};
        for (std::size_t i = 0; i < values.size(); ++i)
            entries[i]->setText(QString::fromStdString(values[i]));
    }

    FakeNet net_;
    std::shared_ptr<FakeRunner> runner;
    std::unique_ptr<CorvaneGui> gui;
    std::vector<Box> boxes;
    bool add_again = true;
    QuietSound sound;
    int end_requests = 0;
    std::vector<std::shared_ptr<ProbeMonitor>> threads_;
};

// A name's family as picked in the target row: the trace is told it, the box shows each target's
// own, and an IPv6 address needs no pick.
TEST_F(Window, TheFamilyPickReachesTheTrace) {
    FakeNet net = default_net();
    net.traces["server.example.test"] = fixture("trace/linux_numeric_v6.txt");
    net.traces["2001:db8:4::2"] = fixture("trace/linux_numeric_v6.txt");
    make(net);
    auto traces = [&] {
        std::vector<Argv> out;
        for (const Argv& a : runner->calls())
            if (!a.empty() && a[0] == "traceroute")
                out.push_back(a);
        return out;
    };
    EXPECT_EQ(items_of(gui->cb_family), (std::vector<std::string>{"Auto", "IPv4", "IPv6"}));
    const std::string name = add("server.example.test");
    EXPECT_EQ(str(gui->cb_family->currentText()), "Auto");
    pick(gui->cb_family, "IPv6");
    EXPECT_EQ(status(), name + ": family set to IPv6");
    discover();
    ASSERT_EQ(traces().size(), 1u);
    EXPECT_EQ(traces().back(),
              (Argv{"traceroute", "-6", "-n", "-m", "30", "-w", "0.8", "-q", "3", "server.example.test"}));
    ASSERT_EQ(gui->cb_alert_hop->count(), 3);
    EXPECT_EQ(str(gui->cb_alert_hop->itemText(2)), "#4  2001:db8:4::2  ");

    const std::string literal = add("2001:db8:4::2");
    EXPECT_EQ(literal, "2001:db8:4::2 [1]");
    EXPECT_EQ(str(gui->cb_family->currentText()), "Auto"); // the new target's own
    discover();
    EXPECT_EQ(traces().back(),
              (Argv{"traceroute", "-6", "-n", "-m", "30", "-w", "0.8", "-q", "3", "2001:db8:4::2"}));
    select(name);
    EXPECT_EQ(str(gui->cb_family->currentText()), "IPv6");
    EXPECT_EQ(gui->session().find(name)->family, FamilyChoice::v6);
    EXPECT_EQ(gui->session().find(literal)->family, FamilyChoice::automatic);
}

TEST_F(Window, IsLaidOutWithItsTitleSizesColumnsAndDefaults) {
    make();
    EXPECT_EQ(str(gui->windowTitle()), "Corvane (GUI) — ICMP + SIP, CSV, WHOIS, Analysis");
    // 1320 x 860 where the screen has room for it.
    EXPECT_EQ(gui->size(),
              initial_window_size(gui->screen()->availableGeometry().size()).expandedTo(gui->minimumSize()));
    EXPECT_EQ(gui->menuBar()->actions().size(), 2); // App and Help
    EXPECT_EQ(status(), "Ready");

    struct Table {
        QTreeWidget* tree;
        std::vector<std::string> names;
        std::vector<int> widths;
    };
    const Table tables[] = {
        {gui->tree,
         {"hop", "ip", "name", "asn", "org", "winLoss%", "avgRTT", "p95RTT", "jitter", "sent", "totalLoss%"},
         {}},
        {gui->sip_tree,
         {"server", "port", "proto", "winLoss%", "avgRTT", "p95RTT", "jitter", "sent", "totalLoss%", "lastStatus"},
         {160, 60, 60, 80, 70, 70, 70, 80, 90, 220}},
    };
    for (const Table& t : tables) {
        ASSERT_EQ(t.tree->columnCount(), static_cast<int>(t.names.size()));
        EXPECT_FALSE(t.tree->rootIsDecorated());
        EXPECT_EQ(t.tree->topLevelItemCount(), 0);
        EXPECT_TRUE(t.tree->header()->defaultAlignment() & Qt::AlignLeft);
        for (int c = 0; c < t.tree->columnCount(); ++c) {
            EXPECT_EQ(str(t.tree->headerItem()->text(c)), t.names[static_cast<std::size_t>(c)]);
            // The hop table's widths follow its content (FitsA1366x768…); the SIP table's last
            // column stretches to the table's edge.
            if (!t.widths.empty() && c + 1 < t.tree->columnCount()) {
                EXPECT_EQ(t.tree->columnWidth(c), t.widths[static_cast<std::size_t>(c)]) << c;
            }
        }
    }

    EXPECT_EQ(items_of(gui->cb_network), (std::vector<std::string>{"Auto", "Voice", "Internet"}));
    EXPECT_EQ(str(gui->cb_network->currentText()), "Auto");
    EXPECT_EQ(items_of(gui->cb_sip_proto), (std::vector<std::string>{"UDP", "TCP", "Both"}));
    EXPECT_EQ(str(gui->cb_sip_proto->currentText()), "UDP");
    EXPECT_EQ(gui->cb_alert_hop->count(), 0);
    for (QComboBox* c : {gui->cb_alert_hop, gui->cb_network, gui->cb_sip_proto})
        EXPECT_FALSE(c->isEditable());

    const std::pair<QLineEdit*, const char*> entries[] = {
        {gui->e_target, ""},   {gui->e_thresh, "10"}, {gui->e_window, "60"},  {gui->e_interval, "1.0"},
        {gui->e_hystN, "3"},   {gui->e_hystK, "5"},   {gui->e_cool, "120"},   {gui->e_sip_ip, ""},
        {gui->e_sip_ports, "5060"}};
    for (const auto& [entry, text] : entries)
        EXPECT_EQ(str(entry->text()), text);
    // Entry widths count characters: the 30-character host entry is five times the 6-character ones.
    EXPECT_GT(gui->e_target->width(), 4 * gui->e_thresh->width());
    EXPECT_FALSE(gui->var_sip_enable->isChecked());
    EXPECT_EQ(str(gui->var_sip_enable->text()), "Enable SIP Monitor for selected host");

    EXPECT_EQ(gui->lb_hosts->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_TRUE(gui->analysis_box->isReadOnly());
    EXPECT_EQ(gui->analysis_box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_TRUE(gui->analysis_title->font().bold());
    EXPECT_EQ(str(gui->analysis_title->text()), "Analysis (session history)");

    EXPECT_EQ(str(gui->csv_label->text()), DEFAULT_CSV());
    EXPECT_EQ(str(gui->sound_label->text()), "(default beeps)");
    for (QLabel* l : {gui->csv_label, gui->sound_label})
        EXPECT_NE(str(l->styleSheet()).find("#555"), std::string::npos);
    // Each path has its caption beside it and its whole text as a tooltip.
    for (auto [label, caption] : {std::pair{gui->csv_label, "CSV log:"}, std::pair{gui->sound_label, "Alarm sound:"}}) {
        auto* c = gui->findChild<QLabel*>(label->objectName() + "_caption");
        ASSERT_NE(c, nullptr) << caption;
        EXPECT_EQ(str(c->text()), caption);
        EXPECT_EQ(c->parentWidget(), label->parentWidget());
        EXPECT_EQ(label->toolTip(), label->text());
    }

    // The start-up check created the log with its header.
    std::ifstream in(DEFAULT_CSV(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().substr(0, csv_header_line().size()), csv_header_line());
}

TEST(WindowSize, OpensAtItsSizeOrTheScreensFreeAreaLessTheFrame) {
    const std::pair<QSize, QSize> cases[] = {
        {{1920, 1040}, {1320, 860}}, // room enough
        {{1366, 728}, {1320, 680}},  // 1366 x 768 with a 40-pixel task bar
        {{1280, 1024}, {1264, 860}},
        {{1024, 600}, {1008, 552}}, // smaller than the panes need: the window's minimum wins
    };
    for (const auto& [available, size] : cases)
        EXPECT_EQ(initial_window_size(available), size) << available.width() << "x" << available.height();
}

// Where `w` lies in the main window.
QRect in_window(const QWidget* w, const QWidget* window) {
    return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

TEST_F(Window, FitsA1366x768ScreenWithItsStatusBarAndNothingOverlaps) {
    make();
    const QSize small = initial_window_size({1366, 728});
    // A 1920 x 1080 screen at 150 % with a 40-pixel task bar, in the window's own pixels.
    const QSize scaled = initial_window_size(QSize(1920, 1080 - 40) * 2 / 3);
    // The panes need less than a 1366 x 768 screen leaves with a task bar and the title bar, and
    // less than the scaled screen leaves.
    for (const QSize screen : {small, scaled}) {
        EXPECT_LE(gui->minimumSize().width(), screen.width());
        EXPECT_LE(gui->minimumSize().height(), screen.height());
    }
    const std::string key = add("10.0.0.10");
    discover();
    // Two strips in the timeline: the hop's and a SIP probe's.
    gui->chosen_sip[key] = sip_series("UDP", "192.0.2.99", 5060);
    gui->_refresh_timeline();
    for (const QSize size : {small, scaled, gui->minimumSize()}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        gui->resize(size);
        QCoreApplication::processEvents();
        ASSERT_EQ(gui->size(), size.expandedTo(gui->minimumSize()));
        const QRect window = gui->rect();
        const QRect bar = in_window(gui->statusBar(), gui.get());
        EXPECT_TRUE(gui->status->isVisible());
        EXPECT_TRUE(window.contains(bar)) << bar.y() << "+" << bar.height();
        // Top to bottom in the right column, each below the one before, all above the status bar.
        const QWidget* column[] = {gui->tree, gui->level_legend, gui->timeline, gui->sip_tree};
        int bottom = 0;
        for (const QWidget* w : column) {
            const QRect r = in_window(w, gui.get());
            EXPECT_GE(r.top(), bottom) << w->metaObject()->className();
            EXPECT_GE(r.height(), w->minimumHeight()) << w->metaObject()->className();
            bottom = r.bottom() + 1;
        }
        EXPECT_LE(bottom, bar.top());
        EXPECT_LE(in_window(gui->analysis_box, gui.get()).bottom() + 1, bar.top());
        // The key below the hop table leaves its scroll bars uncovered.
        const QRect tree = in_window(gui->tree, gui.get());
        EXPECT_FALSE(tree.intersects(in_window(gui->level_legend, gui.get())));
        EXPECT_LE(in_window(gui->tree->horizontalScrollBar(), gui.get()).bottom(), tree.bottom());
    }
}

// At 1366 wide the hop table shows every column without scrolling: each at least as wide as its
// heading and the figures as their widest cell; a long name is cut at its end and whole in its
// tooltip.
TEST_F(Window, TheHopTableShowsAllItsColumnsWithoutScrollingAt1366Wide) {
    make();
    const std::string key = add("10.0.0.10");
    discover();
    TableRows rows = {{"1", "192.0.2.1", "a-very-long-router-name.core.backbone.example.net", "AS64500",
                       "An Organisation With A Rather Long Registered Name, Inc.", "100.0", "1234.5", "1234.5",
                       "123.4", "100000", "100.0"},
                      {"2", "203.0.113.100 (+2)", "", "", "", "0.0", "5.0", "6.0", "1.0", "10", "0.0"}};
    gui->tree->show_rows(rows, {}, {});
    // The last pass as under a font with a wide glyph (Windows'), whose width the header takes as
    // its least section size: wider than the short headings with their margins.
    // The third size is a 1920 x 1080 screen at 150 % in the window's own pixels.
    for (const QSize size : {initial_window_size({1366, 728}), QSize(1366 - 16, 728 - 48),
                             initial_window_size(QSize(1920, 1080 - 40) * 2 / 3), QSize()}) {
        SCOPED_TRACE(std::to_string(size.width()));
        if (size.isEmpty()) {
            gui->tree->header()->setMinimumSectionSize(80);
            gui->tree->show_rows(rows, {}, {});
        }
        gui->resize(size.isEmpty() ? initial_window_size({1366, 728}) : size);
        QCoreApplication::processEvents();
        QTreeWidget* t = gui->tree;
        EXPECT_FALSE(t->horizontalScrollBar()->isVisible());
        int sum = 0;
        for (int c = 0; c < t->columnCount(); ++c) {
            sum += t->columnWidth(c);
            EXPECT_GE(t->columnWidth(c), t->header()->fontMetrics().horizontalAdvance(t->headerItem()->text(c)))
                << str(t->headerItem()->text(c));
            if (c == 2 || c == 4)
                continue;
            for (int r = 0; r < t->topLevelItemCount(); ++r) {
                EXPECT_GE(t->columnWidth(c), t->fontMetrics().horizontalAdvance(t->topLevelItem(r)->text(c)))
                    << str(t->topLevelItem(r)->text(c));
            }
        }
        std::string widths;
        for (int c = 0; c < t->columnCount(); ++c) {
            widths += ' ';
            widths += std::to_string(t->columnWidth(c));
        }
        EXPECT_LE(sum, t->viewport()->width()) << "widths:" << widths;
        // A short column keeps its own width however wide the header's least section is.
        if (size.isEmpty()) {
            EXPECT_LT(t->columnWidth(0), 80);
        }
        EXPECT_EQ(t->textElideMode(), Qt::ElideRight);
        EXPECT_EQ(str(t->topLevelItem(0)->toolTip(2)), rows[0][2]);
        EXPECT_EQ(str(t->topLevelItem(0)->toolTip(4)), rows[0][4]);
    }
    (void)key;
}

// The CSV log's path and the alarm sound show beside their captions within the window: whole
// where the row has room (1920 wide), and at 1366 wide cut in their middle (the start and the file
// name kept) when they are long, the whole value in the tooltip.
TEST_F(Window, ThePathsShowWholeOrCutInTheirMiddleAt1366Wide) {
    make();
    auto* csv = qobject_cast<ElidedLabel*>(gui->csv_label);
    auto* sound = qobject_cast<ElidedLabel*>(gui->sound_label);
    ASSERT_TRUE(csv && sound);
    gui->target_bar->show_paths("/home/operator/corvane_log.csv", "");
    gui->resize(QSize(1920 - 16, 1040 - 48));
    QCoreApplication::processEvents();
    for (ElidedLabel* l : {csv, sound}) {
        EXPECT_TRUE(gui->rect().contains(in_window(l, gui.get()))) << str(l->text());
        EXPECT_EQ(l->shown_text(), l->text());
        EXPECT_EQ(l->toolTip(), l->text());
    }
    gui->resize(initial_window_size({1366, 728}));
    QCoreApplication::processEvents();
    const QRect window = gui->rect();
    const std::string folder = "/srv/monitoring/" + std::string(60, 'x') + "/logs/";
    const std::string long_csv = folder + "corvane_log.csv", long_sound = folder + "alarm.wav";
    gui->target_bar->show_paths(long_csv, long_sound);
    QCoreApplication::processEvents();
    for (auto [l, whole] : {std::pair{csv, long_csv}, std::pair{sound, long_sound}}) {
        SCOPED_TRACE(whole);
        auto* caption = gui->findChild<QLabel*>(l->objectName() + "_caption");
        ASSERT_NE(caption, nullptr);
        EXPECT_GE(caption->width(), caption->fontMetrics().horizontalAdvance(caption->text()));
        EXPECT_TRUE(window.contains(in_window(l, gui.get())));
        EXPECT_TRUE(window.contains(in_window(caption, gui.get())));
        EXPECT_EQ(str(l->text()), whole);
        EXPECT_EQ(str(l->toolTip()), whole);
        const std::string shown = str(l->shown_text());
        const auto cut = shown.find("\u2026");
        ASSERT_NE(cut, std::string::npos) << shown;
        EXPECT_GT(cut, 3u) << shown;
        EXPECT_EQ(whole.substr(0, cut), shown.substr(0, cut));
        const std::string end = shown.substr(cut + std::string("\u2026").size());
        EXPECT_GE(end.size(), 3u) << shown;
        EXPECT_EQ(whole.substr(whole.size() - end.size()), end);
    }
    // A long log path beside "(default beeps)": the path gives way, the short value stays whole.
    gui->target_bar->show_paths(long_csv, "");
    QCoreApplication::processEvents();
    EXPECT_EQ(str(sound->shown_text()), "(default beeps)");
    EXPECT_NE(str(csv->shown_text()), long_csv);
}

// The Incidents list, behind its tab beside the Targets overview: every column shows without
// scrolling at 1366 and at 1920 wide; the times and figures whole, where the loss began and the
// alert hop cut at their end and whole in their tooltips.
TEST_F(Window, TheIncidentsColumnsShowWithoutScrollingAt1366And1920Wide) {
    make();
    auto* dock = gui->findChild<QDockWidget*>(QStringLiteral("incidents_dock"));
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(gui->tabifiedDockWidgets(dock),
              QList<QDockWidget*>{gui->findChild<QDockWidget*>(QStringLiteral("targets_dock"))});
    // Named by their tabs, the docks have an empty title bar, and their own while one floats.
    ASSERT_NE(dock->titleBarWidget(), nullptr);
    EXPECT_EQ(dock->titleBarWidget()->layout(), nullptr);
    dock->setFloating(true);
    EXPECT_EQ(dock->titleBarWidget(), nullptr);
    dock->setFloating(false);
    EXPECT_NE(dock->titleBarWidget(), nullptr);
    dock->raise();
    const QStringList rows[] = {
        {"12-31 23:59:58", "ongoing", "23 h 59 min", "100.0 %",
         "#12 203.0.113.100 (An Organisation With A Rather Long Registered Name, Inc.)",
         "#14 198.51.100.200 (Another Long Organisation Name Ltd)"},
        {"01-03 14:15:20", "01-03 14:16:03", "43 s", "12.5 %", "#3 192.0.2.1 (Far Net)", "#3 192.0.2.1 (Far Net)"},
        {"01-03 14:20:00", "01-03 14:20:00", QString::fromUtf8("–"), QString::fromUtf8("–"), QString::fromUtf8("–"),
         "Route changed: #2 198.51.100.2 -> 198.51.100.6, #3 198.51.100.9 -> 198.51.100.10."},
    };
    FittedTree* t = gui->incidents->list;
    for (const QStringList& cells : rows)
        new QTreeWidgetItem(t, cells);
    t->tip_shared_cells();
    for (const QSize size : {initial_window_size({1366, 728}), QSize(1920 - 16, 1040 - 48)}) {
        SCOPED_TRACE(std::to_string(size.width()));
        gui->resize(size);
        QCoreApplication::processEvents();
        EXPECT_TRUE(t->isVisible());
        EXPECT_FALSE(t->horizontalScrollBar()->isVisible());
        int sum = 0;
        std::string widths;
        for (int c = 0; c < t->columnCount(); ++c) {
            sum += t->columnWidth(c);
            widths += ' ';
            widths += std::to_string(t->columnWidth(c));
            EXPECT_GE(t->columnWidth(c), t->header()->fontMetrics().horizontalAdvance(t->headerItem()->text(c)))
                << str(t->headerItem()->text(c));
            if (c >= 4)
                continue;
            for (int r = 0; r < t->topLevelItemCount(); ++r)
                EXPECT_GE(t->columnWidth(c), t->fontMetrics().horizontalAdvance(t->topLevelItem(r)->text(c)))
                    << str(t->topLevelItem(r)->text(c));
        }
        EXPECT_LE(sum, t->viewport()->width()) << "widths:" << widths;
        EXPECT_EQ(t->textElideMode(), Qt::ElideRight);
        for (int r = 0; r < t->topLevelItemCount(); ++r)
            for (const int c : {4, 5})
                EXPECT_EQ(t->topLevelItem(r)->toolTip(c), rows[r][c]);
    }
}

// A taller window gives its spare height to the hop table and the timeline; the Targets list
// keeps about its three rows.
TEST_F(Window, SpareHeightGoesToTheHopTableAndTheTimelineNotToTheTargetsList) {
    make();
    auto* dock = gui->findChild<QDockWidget*>(QStringLiteral("targets_dock"));
    ASSERT_NE(dock, nullptr);
    gui->resize(initial_window_size({1366, 728}));
    QCoreApplication::processEvents();
    const int tree_small = gui->tree->height(), timeline_small = gui->timeline->height();
    const int dock_small = dock->height();
    gui->resize(initial_window_size({1920, 1040}));
    QCoreApplication::processEvents();
    EXPECT_GT(gui->tree->height(), tree_small + 50);
    EXPECT_GT(gui->timeline->height(), timeline_small + 20);
    EXPECT_LE(dock->height(), dock_small + 10);
    EXPECT_LE(gui->overview->height(), gui->overview->sizeHint().height() + 10);
}

// What the window shows wrong as it first appears: a label or entry cut by the window's edge or
// covered by another, an entry too narrow for its own text, a window larger than the screen's free
// area. Empty when all is right.
std::vector<std::string> first_frame_faults(QWidget* window) {
    std::vector<std::string> faults;
    const auto name = [](const QWidget* w) {
        const auto* label = qobject_cast<const QLabel*>(w);
        const auto* edit = qobject_cast<const QLineEdit*>(w);
        return std::string(w->metaObject()->className()) + " '" +
               (label  ? str(label->text())
                : edit ? str(edit->text())
                       : std::string()) +
               "'";
    };
    std::vector<QWidget*> shown;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const bool kind = qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                          qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w);
        // Parts of other widgets (a spin box's or combo box's own entry, the cells of a table)
        // are their owner's business.
        // A dock behind another's tab is moved out of the window until its tab is chosen.
        bool part = false;
        for (QWidget* up = w->parentWidget(); up && up != window; up = up->parentWidget()) {
            part = part || qobject_cast<QAbstractItemView*>(up) || qobject_cast<QAbstractSpinBox*>(up) ||
                   qobject_cast<QComboBox*>(up) || qobject_cast<QMenuBar*>(up) ||
                   qobject_cast<QStatusBar*>(up);
            if (auto* dock = qobject_cast<QDockWidget*>(up); dock && qobject_cast<QMainWindow*>(window))
                part = part || (!static_cast<QMainWindow*>(window)->tabifiedDockWidgets(dock).isEmpty() &&
                                dock->visibleRegion().isEmpty());
        }
        if (kind && !part && w->isVisible() && w->width() > 1)
            shown.push_back(w);
    }
    const QRect inside = window->rect();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const QRect r = in_window(shown[i], window);
        if (!inside.contains(r))
            faults.push_back(name(shown[i]) + " reaches past the window's edge");
        for (std::size_t j = i + 1; j < shown.size(); ++j)
            if (r.intersects(in_window(shown[j], window)))
                faults.push_back(name(shown[i]) + " overlaps " + name(shown[j]));
        if (const auto* e = qobject_cast<const QLineEdit*>(shown[i]); e && !e->text().isEmpty()) {
            QStyleOptionFrame opt;
            opt.initFrom(e);
            opt.lineWidth = e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e);
            // Less the line edit's own two-pixel margin on each side.
            const int room = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e).width() - 4;
            if (e->fontMetrics().horizontalAdvance(e->text()) > room)
                faults.push_back(name(e) + " is too narrow for its text (" + std::to_string(room) + " px)");
        }
    }
    // Where the window goes is the window manager's choice; its size must fit the free area, except
    // along a side where the screen is smaller than the window's least size (the test platform's
    // 800 x 800): there the window has that least size.
    const QSize free = window->screen()->availableGeometry().size(), frame = window->frameGeometry().size();
    const bool wide = free.width() >= window->minimumWidth() ? frame.width() <= free.width()
                                                             : window->width() == window->minimumWidth();
    const bool tall = free.height() >= window->minimumHeight() ? frame.height() <= free.height()
                                                               : window->height() == window->minimumHeight();
    if (!wide || !tall)
        faults.push_back("the window does not fit the screen's free area");
    return faults;
}

TEST_F(Window, FromItsFirstFrameEveryLabelAndEntryIsWhollyVisible) {
    // Checked as the window is first shown (its layout done, nothing painted yet), before anything
    // else can change it; offscreen under Wine, no top-level window is ever painted.
    struct FirstShow : QObject {
        std::optional<std::vector<std::string>> faults;
        bool eventFilter(QObject* watched, QEvent* e) override {
            if (auto* w = qobject_cast<CorvaneGui*>(watched); w && e->type() == QEvent::Show && !faults)
                faults = first_frame_faults(w);
            return false;
        }
    } first;
    qApp->installEventFilter(&first);
    make();
    qApp->removeEventFilter(&first);
    ASSERT_TRUE(first.faults.has_value());
    EXPECT_THAT(*first.faults, testing::IsEmpty());
    // And with a target, its path and the boxes that follow it filled in.
    add("10.0.0.10");
    discover();
    EXPECT_THAT(first_frame_faults(gui.get()), testing::IsEmpty());
}

TEST_F(Window, AddHostFormsKeysAndRefusesBlankOrInvalidText) {
    make();
    EXPECT_EQ(add("10.0.0.10"), "10.0.0.10 [1]");
    // Counted because "10.0.0.10 [1]" begins with the typed text.
    EXPECT_EQ(add("10.0.0.1"), "10.0.0.1 [2]");
    EXPECT_EQ(add("10.0.0.10"), "10.0.0.10 [2]");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::Question);
    EXPECT_EQ(boxes[0].title, "Add Host");
    EXPECT_EQ(boxes[0].text, "10.0.0.10 is already in the list as 10.0.0.10 [1]. Add it again?");
    boxes.clear();
    EXPECT_EQ(add("  10.0.0.1\t"), "10.0.0.1 [4]");
    boxes.clear();
    EXPECT_EQ(hosts_of(gui->lb_hosts),
              (std::vector<std::string>{"10.0.0.10 [1]", "10.0.0.1 [2]", "10.0.0.10 [2]", "10.0.0.1 [4]"}));
    EXPECT_EQ(gui->lb_hosts->selectedItems().size(), 1);
    EXPECT_EQ(gui->lb_hosts->selectedItems().front()->text(), "10.0.0.1 [4]");
    // The entry is cleared for the next host.
    EXPECT_EQ(str(gui->e_target->text()), "");
    // Answering no adds nothing and selects the one already there.
    add_again = false;
    EXPECT_EQ(add("10.0.0.1"), "10.0.0.1 [2]");
    EXPECT_EQ(gui->lb_hosts->count(), 4);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(str(gui->e_target->text()), "");
    boxes.clear();
    add_again = true;

    for (const char* blank : {"", "   ", "\t "}) {
        add(blank);
        EXPECT_EQ(gui->lb_hosts->count(), 4) << "[" << blank << "]";
    }
    EXPECT_TRUE(boxes.empty());

    for (const char* bad : {"bad host", "-n", "10.0.0.1;reboot", "host..example"}) {
        boxes.clear();
        add(bad);
        EXPECT_EQ(gui->lb_hosts->count(), 4) << bad;
        ASSERT_EQ(boxes.size(), 1u) << bad;
        EXPECT_EQ(boxes[0].kind, BoxKind::Warning);
        EXPECT_EQ(boxes[0].title, "Add Host");
        EXPECT_EQ(boxes[0].text, std::string("Not a valid host name or IP address: ") + bad);
    }
    EXPECT_EQ(gui->session().targets().size(), 4u);
}

TEST_F(Window, SipBarAndNetworkFollowTheSelectedTarget) {
    make();
    const std::string a = add("10.0.0.10");
    // A new target has no SIP server and no ports: the start-up "5060" is gone.
    EXPECT_EQ(str(gui->e_sip_ports->text()), "");

    pick(gui->cb_network, "Voice");
    EXPECT_EQ(status(), a + ": network set to Voice");
    QTest::mouseClick(gui->var_sip_enable, Qt::LeftButton);
    gui->e_sip_ip->setText(" 192.0.2.50 ");
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(gui->e_sip_ip, &out);
    EXPECT_EQ(gui->session().find(a)->sip_server_ip, "192.0.2.50");
    gui->e_sip_ports->setText(" 5060, 5061,,x, 5060 ,70.5");
    QApplication::sendEvent(gui->e_sip_ports, &out);
    pick(gui->cb_sip_proto, "Both");

    const auto wa = gui->session().find(a);
    EXPECT_EQ(wa->network_choice, "Voice");
    EXPECT_TRUE(wa->sip_enabled);
    EXPECT_EQ(wa->sip_ports, (std::vector<int>{5060, 5061, 5060}));
    EXPECT_EQ(wa->sip_proto, "Both");
    // Not running: stored only, no status line.
    EXPECT_EQ(status(), a + ": network set to Voice");

    const std::string b = add("192.0.2.20");
    EXPECT_EQ(str(gui->cb_network->currentText()), "Auto");
    EXPECT_FALSE(gui->var_sip_enable->isChecked());
    EXPECT_EQ(str(gui->e_sip_ip->text()), "");
    EXPECT_EQ(str(gui->e_sip_ports->text()), "");
    EXPECT_EQ(str(gui->cb_sip_proto->currentText()), "UDP");

    select(a);
    EXPECT_EQ(str(gui->cb_network->currentText()), "Voice");
    EXPECT_TRUE(gui->var_sip_enable->isChecked());
    EXPECT_EQ(str(gui->e_sip_ip->text()), "192.0.2.50");
    EXPECT_EQ(str(gui->e_sip_ports->text()), "5060,5061,5060");
    EXPECT_EQ(str(gui->cb_sip_proto->currentText()), "Both");

    // Showing a target changed nothing of the other one.
    const auto wb = gui->session().find(b);
    EXPECT_EQ(wb->network_choice, "Auto");
    EXPECT_FALSE(wb->sip_enabled);
    EXPECT_TRUE(wb->sip_ports.empty());
    EXPECT_EQ(wb->sip_proto, "UDP");
}

TEST_F(Window, DiscoveryFillsTheAlertHopBoxAndTheHopTable) {
    make();
    const std::string a = add("10.0.0.10");
    discover();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(items_of(gui->cb_alert_hop),
              (std::vector<std::string>{"#1  192.0.2.1  ", "#2  198.51.100.2  ", "#4  203.0.113.10  "}));
    EXPECT_EQ(str(gui->cb_alert_hop->currentText()), "#1  192.0.2.1  ");
    // A cut entry loses its end, and its whole text is its tooltip.
    EXPECT_EQ(gui->cb_alert_hop->view()->textElideMode(), Qt::ElideRight);
    for (int i = 0; i < gui->cb_alert_hop->count(); ++i)
        EXPECT_EQ(gui->cb_alert_hop->itemData(i, Qt::ToolTipRole).toString(), gui->cb_alert_hop->itemText(i));
    EXPECT_EQ(gui->session().find(a)->alert_hop_num, 1);
    EXPECT_EQ(status(), "Discovered 3 hops for " + a + ".");
    // Discovered, not started: hop, address, name and ASN cells; no statistics.
    EXPECT_EQ(rows_of(gui->tree), (Rows{{"1", "192.0.2.1", "", "N/A", "N/A", "", "", "", "", "", ""},
                                        {"2", "198.51.100.2", "", "N/A", "N/A", "", "", "", "", "", ""},
                                        {"4", "203.0.113.10", "", "N/A", "N/A", "", "", "", "", "", ""}}));
    EXPECT_EQ(gui->sip_tree->topLevelItemCount(), 0);

    pick(gui->cb_alert_hop, "#4  203.0.113.10  ");
    EXPECT_EQ(gui->session().find(a)->alert_hop_num, 4);
    EXPECT_EQ(status(), a + ": alert hop set to #4");

    // A target without hops leaves the box as it is...
    const std::string b = add("192.0.2.20");
    EXPECT_EQ(gui->cb_alert_hop->count(), 3);
    EXPECT_EQ(str(gui->alert_var()), "#4  203.0.113.10  ");
    EXPECT_EQ(gui->tree->topLevelItemCount(), 0);
    // ...and selecting the first again writes the same value, which still runs the handler.
    gui->set_status_text("");
    select(a);
    EXPECT_EQ(str(gui->alert_var()), "#4  203.0.113.10  ");
    EXPECT_EQ(status(), a + ": alert hop set to #4");

    // A completion takes the target selected when it arrives.
    QTest::mouseClick(gui->b_discover, Qt::LeftButton);
    EXPECT_EQ(status(), "Discovering path for " + a + " …");
    select(b);
    ASSERT_TRUE(wait_with_events([&] { return pending_discoveries_done(); }));
    EXPECT_EQ(gui->session().find(b)->alert_hop_num, 1);
    EXPECT_EQ(gui->session().find(a)->alert_hop_num, 4);
    EXPECT_EQ(str(gui->cb_alert_hop->currentText()), "#1  192.0.2.1  ");
}

TEST_F(Window, DiscoveryWithoutSelectionOrWithoutResultShowsItsBoxes) {
    make();
    QTest::mouseClick(gui->b_discover, Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::Information);
    EXPECT_EQ(boxes[0].title, "Select host");
    EXPECT_EQ(boxes[0].text, "Select a host in the list first.");
    EXPECT_EQ(status(), "Ready");

    boxes.clear();
    const std::string key = add("unreachable.example");
    discover();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes[0].title, "Trace failed");
    EXPECT_EQ(boxes[0].text, "Could not discover hops (tracert).");
    EXPECT_EQ(status(), "Trace failed for " + key);
    EXPECT_EQ(gui->cb_alert_hop->count(), 0);
    EXPECT_FALSE(gui->session().find(key)->alert_hop_num);
}

TEST_F(Window, StartReadsTheEntriesInOrderWithTheirBounds) {
    struct Case {
        std::vector<std::string> entries; // threshold, window, interval, N, K, cooldown
        double thresh;
        std::int64_t window;
        double interval;
        std::int64_t n, k, cooldown;
        bool bad;
    };
    const Case cases[] = {
        {{"0", " 3 ", "0.05", "0", "0", "0"}, 0, 5, 0.2, 1, 1, 1, false},
        {{"12.5", "60", "1.0", "3", "2", "120"}, 12.5, 60, 1.0, 3, 3, 120, false},
        {{"100", "4", "0.2", "2", "7", "30"}, 100, 5, 0.2, 2, 7, 30, false},
        // No upper bound: whole numbers beyond int are stored as they are.
        {{"10", "3000000000", "1.0", "2147483648", "4294967296", "9000000000"},
         10, 3000000000LL, 1.0, 2147483648LL, 4294967296LL, 9000000000LL, false},
        // Stored up to the unreadable value; it and those after it keep their earlier values.
        {{"12.5", "7", "0.5", "2", "4", "1x"}, 12.5, 7, 0.5, 2, 4, 120, true},
        {{"12.5", "60.0", "0.5", "2", "4", "9"}, 12.5, 60, 1.0, 3, 5, 120, true},
        {{"abc", "7", "0.5", "2", "4", "9"}, 10, 60, 1.0, 3, 5, 120, true},
        {{"nan", "7", "0.5", "2", "4", "9"}, 10, 60, 1.0, 3, 5, 120, true},
        // A loss threshold outside 0..100 is refused before anything is stored.
        {{"-5", "7", "0.5", "2", "4", "9"}, 10, 60, 1.0, 3, 5, 120, true},
        {{"-0.1", "7", "0.5", "2", "4", "9"}, 10, 60, 1.0, 3, 5, 120, true},
        {{"101", "7", "0.5", "2", "4", "9"}, 10, 60, 1.0, 3, 5, 120, true},
        {{"100.01", "7", "0.5", "2", "4", "9"}, 10, 60, 1.0, 3, 5, 120, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries[0] + "/" + c.entries[1] + "/" + c.entries[5]);
        make();
        boxes.clear();
        const std::string key = add("10.0.0.10");
        gui->set_status_text("");
        set_entries(c.entries);
        QTest::mouseClick(gui->b_start, Qt::LeftButton);

        const auto w = gui->session().find(key);
        EXPECT_EQ(w->alert_threshold, c.thresh);
        EXPECT_EQ(w->window, c.window);
        EXPECT_EQ(w->interval, c.interval);
        EXPECT_EQ(gui->session().hystN, c.n);
        EXPECT_EQ(gui->session().hystK, c.k);
        EXPECT_EQ(gui->session().cooldown, c.cooldown);
        EXPECT_FALSE(w->running);
        EXPECT_FALSE(w->alert_hop_num);
        if (c.bad) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, BoxKind::Error);
            EXPECT_EQ(boxes[0].title, "Bad settings");
            EXPECT_EQ(boxes[0].text, "Check Threshold/Window/Interval/Hysteresis values.");
            EXPECT_EQ(status(), "");
        } else {
            EXPECT_TRUE(boxes.empty());
            // Before a discovery nothing starts.
            EXPECT_EQ(status(), "Please run 'Discover Path' first.");
        }
        TearDown();
    }
}

// The p95 and jitter limits are settings that each target takes when it starts and keeps.
TEST_F(Window, StartGivesTheTargetTheAlertLimitsOfTheSettings) {
    make();
    const std::string a = add("10.0.0.10");
    AppSettings record = gui->session().settings_copy();
    record.alert_p95_ms = "200";
    gui->session().set_settings(record);
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    EXPECT_EQ(gui->session().find(a)->alert_p95_ms, 200.0);
    EXPECT_EQ(gui->session().find(a)->alert_jitter_ms, std::nullopt);

    const std::string b = add("10.0.0.11");
    record.alert_p95_ms = "";
    record.alert_jitter_ms = "30.5";
    gui->session().set_settings(record);
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    EXPECT_EQ(gui->session().find(b)->alert_p95_ms, std::nullopt);
    EXPECT_EQ(gui->session().find(b)->alert_jitter_ms, 30.5);
    EXPECT_EQ(gui->session().find(a)->alert_p95_ms, 200.0) << "a started target keeps its limits";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Window, StartMonitorsAndTheTablesFollowTheTicks) {
    make();
    const std::string key = add("10.0.0.10");
    discover();
    net_.hold->store(true);
    gui->e_interval->setText("0.2");
    QTest::mouseClick(gui->var_sip_enable, Qt::LeftButton);
    gui->e_sip_ip->setText("127.0.0.1");
    gui->e_sip_ports->setText("9");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    EXPECT_EQ(status(), "Monitoring " + key + " on Auto (alert hop #1, thr 10.0%, H3/5, cd 120s)");
    const auto w = gui->session().find(key);
    ASSERT_TRUE(w->running);
    ASSERT_EQ(w->monitors.size(), 3u);

    // Every monitor has sent its first ping, none has an answer yet: counters move, the window
    // cells stay empty.
    ASSERT_TRUE(wait_with_events([&] {
        for (const auto& m : w->monitors)
            if (m->sent.load() < 1)
                return false;
        return true;
    }));
    gui->_tick();
    for (const auto& row : rows_of(gui->tree)) {
        EXPECT_EQ(std::vector<std::string>(row.begin() + 5, row.begin() + 10),
                  (std::vector<std::string>{"", "", "", "", "1"}));
    }
    net_.hold->store(false);

    // One lost probe: 100.0 and no times; answered hops: 0.0 and their time.
    ASSERT_TRUE(wait_with_events([&] {
        for (const auto& m : w->monitors)
            if (m->recorded.load() < 1)
                return false;
        return true;
    }));
    gui->_tick();
    Rows hops = rows_of(gui->tree);
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1][5], "100.0");
    EXPECT_EQ(hops[1][6], "");
    EXPECT_EQ(hops[1][7], "");
    EXPECT_EQ(hops[1][8], "");
    EXPECT_EQ(hops[1][10], "100.0");
    EXPECT_EQ(hops[0][5], "0.0");
    EXPECT_EQ(hops[0][6], "1");
    EXPECT_EQ(hops[0][3], "N/A");

    Rows sip = rows_of(gui->sip_tree);
    ASSERT_EQ(sip.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(sip[0].begin(), sip[0].begin() + 3),
              (std::vector<std::string>{"127.0.0.1", "9", "UDP (Auto)"}));
    // The network shown follows the box at once, the probes keep their source.
    pick(gui->cb_network, "Internet");
    gui->_tick();
    EXPECT_EQ(rows_of(gui->sip_tree)[0][2], "UDP (Internet)");
    keep_threads_of(*w);
    pick(gui->cb_sip_proto, "Both");
    EXPECT_EQ(status(), key + ": SIP settings applied (Both).");
    sip = rows_of(gui->sip_tree);
    ASSERT_EQ(sip.size(), 2u);
    EXPECT_EQ(sip[0][2], "UDP (Internet)");
    EXPECT_EQ(sip[1][2], "TCP (Internet)");

    // The pane shows the history of the selected target.
    const auto& history = gui->session().history(key);
    ASSERT_FALSE(history.empty());
    std::string expected;
    for (const auto& e : history)
        expected += "[" + e.ts + "] " + e.text + "\n";
    EXPECT_EQ(str(gui->analysis_box->toPlainText()), expected);

    // Stop: the hops stay without statistics, the SIP table empties; Stop again says the same.
    keep_threads_of(*w);
    QTest::mouseClick(gui->b_stop, Qt::LeftButton);
    EXPECT_EQ(status(), "Stopped " + key);
    EXPECT_FALSE(w->running);
    EXPECT_TRUE(w->monitors.empty());
    gui->_tick();
    hops = rows_of(gui->tree);
    ASSERT_EQ(hops.size(), 3u);
    for (const auto& row : hops)
        EXPECT_EQ(std::vector<std::string>(row.begin() + 5, row.end()), std::vector<std::string>(6, ""));
    EXPECT_EQ(gui->sip_tree->topLevelItemCount(), 0);
    gui->set_status_text("");
    QTest::mouseClick(gui->b_stop, Qt::LeftButton);
    EXPECT_EQ(status(), "Stopped " + key);
}

// The timeline pane shows the alert hop until a hop row is clicked, a SIP row adds its probe's
// strip, the scale picker sets the range; the winLoss% and p95RTT cells carry their level colours.
TEST_F(Window, WithRetraceOnARouteChangeMovesTheMonitorsAndSeveralRespondersAreMarked) {
    make();
    AppSettings s = gui->session().settings_copy();
    s.retrace_interval_s = "1";
    gui->session().set_settings(s);
    const std::string key = add("10.0.0.10");
    discover();
    gui->e_interval->setText("0.2");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    const auto w = gui->session().find(key);
    ASSERT_EQ(w->monitors.size(), 3u);
    keep_threads_of(*w);
    {
        std::lock_guard<std::mutex> g(*net_.later_mutex);
        (*net_.later)["10.0.0.10"] = " 1  192.0.2.1  0.1 ms\n 2  198.51.100.9  1.0 ms 198.51.100.8  1.1 ms\n"
                                     " 3  203.0.113.10  2.0 ms\n";
    }
    const auto changed = [&] {
        for (const auto& e : gui->session().history(key))
            if (e.text.rfind("Route changed", 0) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_with_events([&] {
        gui->_tick();
        return changed();
    }));
    std::vector<std::string> changes;
    for (const auto& e : gui->session().history(key))
        if (e.text.rfind("Route changed", 0) == 0)
            changes.push_back(e.text);
    EXPECT_EQ(changes, std::vector<std::string>{"Route changed: #2 198.51.100.2 \u2192 198.51.100.8, #3 (none) \u2192 "
                                                "203.0.113.10, #4 203.0.113.10 \u2192 (none); alert hop stays #1."});
    keep_threads_of(*w);
    ASSERT_EQ(w->monitors.size(), 3u);
    EXPECT_EQ(w->path_changes, 1);
    // The change is marked on the target's timeline with the entry's text.
    const auto marks = gui->session().sample_history().route_changes(key, 0, std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].text, changes.at(0));
    gui->_refresh_tree();
    const Rows rows = rows_of(gui->tree);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "2");
    EXPECT_EQ(rows[1][1], "198.51.100.8 (+1)");
    EXPECT_EQ(str(gui->tree->topLevelItem(1)->toolTip(1)), "Also answering at hop #2: 198.51.100.9");
    EXPECT_EQ(rows[2][1], "203.0.113.10");
    EXPECT_TRUE(gui->tree->topLevelItem(2)->toolTip(1).isEmpty());
}

// With re-trace on, a path that could not be traced is tried again on the back-off (capped at the
// interval) and, once found, filled in as Discover Path fills it; the error box comes only once.
TEST_F(Window, WithRetraceOnAFailedTraceIsTriedAgainUntilItFindsThePath) {
    make();
    AppSettings s = gui->session().settings_copy();
    s.retrace_interval_s = "1";
    gui->session().set_settings(s);
    const std::string key = add("10.0.0.99");
    discover();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Trace failed");
    const auto w = gui->session().find(key);
    ASSERT_TRUE(w->hops()->empty());
    {
        std::lock_guard<std::mutex> g(*net_.later_mutex);
        (*net_.later)["10.0.0.99"] = " 1  192.0.2.1  0.1 ms\n 2  10.0.0.99  1.0 ms\n";
    }
    ASSERT_TRUE(wait_with_events([&] {
        gui->_tick();
        return !w->hops()->empty();
    }));
    EXPECT_EQ(w->hops()->size(), 2u);
    EXPECT_EQ(status(), "Discovered 2 hops for " + key + ".");
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(Window, TimelineFollowsTheChosenRowsAndTheScale) {
    make();
    const std::string key = add("10.0.0.10");
    discover();
    gui->e_interval->setText("0.2");
    QTest::mouseClick(gui->var_sip_enable, Qt::LeftButton);
    gui->e_sip_ip->setText("127.0.0.1");
    gui->e_sip_ports->setText("9");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    const auto w = gui->session().find(key);
    keep_threads_of(*w);
    ASSERT_TRUE(wait_with_events([&] {
        for (const auto& m : w->monitors)
            if (m->recorded.load() < 3)
                return false;
        return w->sip_monitors[0]->recorded.load() >= 1;
    }));
    gui->_tick();
    auto rounds = [&](std::size_t strip, bool lost) {
        int n = 0;
        for (const SecondSlot& slot : gui->timeline->strips().at(strip).range.seconds)
            n += lost ? slot.lost() : slot.rounds();
        return n;
    };

    // The alert hop (#1, answering) by default.
    ASSERT_EQ(gui->timeline->choices().size(), 1u);
    EXPECT_EQ(gui->timeline->choices()[0].series, "192.0.2.1");
    EXPECT_EQ(str(gui->timeline->choices()[0].title), key + " \u2014 Hop #1  192.0.2.1  ");
    EXPECT_GE(rounds(0, false), 3);
    EXPECT_EQ(rounds(0, true), 0);

    // Level colours: the silent hop's loss is red, the answering hop's green; the texts stay.
    Rows hops = rows_of(gui->tree);
    EXPECT_EQ(hops[1][5], "100.0");
    EXPECT_EQ(gui->tree->topLevelItem(1)->background(5).color(), QColor(255, 176, 176));
    EXPECT_EQ(gui->tree->topLevelItem(0)->background(5).color(), QColor(200, 240, 200));
    EXPECT_EQ(gui->tree->topLevelItem(0)->background(7).color(), QColor(200, 240, 200)); // p95 of 1 ms
    EXPECT_EQ(gui->tree->topLevelItem(1)->background(7).style(), Qt::NoBrush);           // no time: no level
    EXPECT_TRUE(str(gui->level_legend->text()).find("at or above the threshold") != std::string::npos);

    // Clicking the silent hop's row shows its losses, and the choice outlasts the next refresh.
    QTreeWidgetItem* row = gui->tree->topLevelItem(1);
    QTest::mouseClick(gui->tree->viewport(), Qt::LeftButton, {}, gui->tree->visualItemRect(row).center());
    ASSERT_EQ(gui->timeline->choices().size(), 1u);
    EXPECT_EQ(gui->timeline->choices()[0].series, "198.51.100.2");
    gui->_tick();
    EXPECT_EQ(gui->timeline->choices()[0].series, "198.51.100.2");
    EXPECT_GE(rounds(0, true), 3);

    // A SIP row adds the probe's strip under the hop's.
    QTreeWidgetItem* sip_row = gui->sip_tree->topLevelItem(0);
    QTest::mouseClick(gui->sip_tree->viewport(), Qt::LeftButton, {},
                      gui->sip_tree->visualItemRect(sip_row).center());
    ASSERT_EQ(gui->timeline->choices().size(), 2u);
    EXPECT_EQ(gui->timeline->choices()[1].series, "SIP UDP 127.0.0.1:9");
    EXPECT_GE(rounds(1, false), 1);

    // The scale picker sets the range, which ends at the present.
    auto span = [&] { return gui->timeline->view().to - gui->timeline->view().from; };
    EXPECT_EQ(str(gui->timeline->cb_scale->currentText()), "10 min");
    EXPECT_EQ(span(), 600);
    const std::vector<std::pair<QString, std::int64_t>> scales = {
        {"1 h", 3600}, {"6 h", 21600}, {"24 h", 86400}};
    for (const auto& [name, seconds] : scales) {
        gui->timeline->cb_scale->setCurrentText(name);
        EXPECT_EQ(span(), seconds) << str(name);
        EXPECT_EQ(gui->timeline->strips()[0].range.seconds.size(), static_cast<std::size_t>(seconds));
        EXPECT_EQ(gui->timeline->strips()[0].range.first, gui->timeline->view().from);
    }
    const std::int64_t now = epoch_second(std::chrono::system_clock::now());
    EXPECT_NEAR(static_cast<double>(gui->timeline->view().to), now + 1, 2);
    // Scrolled back it stays on its moment while the present moves on, never beyond the day kept.
    std::int64_t present = now;
    gui->timeline->now = [&] { return present; };
    gui->timeline->scroll_back(3600);
    EXPECT_EQ(gui->timeline->scrolled_back(), 0); // the whole day is in view already
    gui->timeline->cb_scale->setCurrentText("1 h");
    gui->timeline->scroll_back(3600);
    present += 30;
    gui->_tick();
    EXPECT_EQ(gui->timeline->view().to, now + 1 - 3600);
    EXPECT_EQ(gui->timeline->scrolled_back(), 3630);
    gui->timeline->scroll_back(999999);
    EXPECT_EQ(gui->timeline->scrolled_back(), 86400 - 3600);
    // Dragging moves the content with the pointer: 200 px to the right shows what was 200 px to
    // the left, whatever the seconds per pixel.
    gui->timeline->scroll_back(7200);
    {
        TimelineCanvas* canvas = gui->timeline->canvas;
        const QRect plot = timeline_plot_area(canvas->strip_rect(0));
        ASSERT_GT(plot.width(), 400);
        const std::int64_t to = gui->timeline->view().to;
        const QPoint at(plot.left() + 100, plot.center().y());
        QTest::mousePress(canvas, Qt::LeftButton, {}, at);
        QTest::mouseMove(canvas, at + QPoint(200, 0));
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, at + QPoint(200, 0));
        EXPECT_NEAR(static_cast<double>(to - gui->timeline->view().to), 200.0 * 3600 / plot.width(), 1.0);
    }
    gui->timeline->scroll_back(0);
    gui->timeline->now = [] { return epoch_second(std::chrono::system_clock::now()); };

    // "Save Image…" writes a PNG of the strips with heading and legend.
    const std::string png = (test::gui_test_home() / "timeline.png").string();
    gui->timeline->pick_save_path = [&](QWidget*) { return QString::fromStdString(png); };
    gui->timeline->save_image_dialog();
    EXPECT_EQ(status(), "Saved timeline image to " + png);
    QImage saved(QString::fromStdString(png));
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.height(), 26 + 2 * TIMELINE_STRIP_HEIGHT + 24);

    // Removing the target empties the pane.
    QTest::mouseClick(gui->b_remove, Qt::LeftButton);
    EXPECT_TRUE(gui->timeline->choices().empty());
}

TEST_F(Window, StartWithoutRightsJoinsTheRouteWarningToTheFinalText) {
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin);
        make(default_net(), admin);
        AppSettings s = gui->session().settings_copy();
        s.voice_local_ip = "192.0.2.100";
        s.voice_gateway = "192.0.2.1";
        s.voice_interface = "eth9";
        gui->session().set_settings(s);
        const std::string key = add("10.0.0.10");
        discover();
        gui->cb_network->setCurrentText("Voice");
        gui->e_thresh->setText("7.25");
        QTest::mouseClick(gui->b_start, Qt::LeftButton);
        const std::string final_text =
            "Monitoring " + key + " on Voice (alert hop #1, thr 7.2%, H3/5, cd 120s)";
        EXPECT_EQ(status(), admin ? final_text
                                  : "Routes may not be added (not admin). Probing will still run. " + final_text);
        EXPECT_EQ(gui->session().find(key)->network_choice, "Voice");
        TearDown();
    }
}

TEST_F(Window, StartWithTheNativeEngineSaysSoAtTheEndOfItsLine) {
    // Native echoes really leave: the one hop is loopback.
    FakeNet net = default_net();
    net.traces["127.0.0.1"] = "traceroute to 127.0.0.1 (127.0.0.1), 30 hops max\n 1  127.0.0.1  0.040 ms  0.030 ms\n";
    make(net);
    AppSettings s = gui->session().settings_copy();
    s.probe_engine = "native";
    gui->session().set_settings(s);
    const std::string key = add("127.0.0.1");
    discover();
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    const std::string text = "Monitoring " + key + " on Auto (alert hop #1, thr 10.0%, H3/5, cd 120s)";
    const auto w = gui->session().find(key);
    keep_threads_of(*w);
    ASSERT_EQ(w->monitors.size(), 1u);
    if (open_icmp_engine().engine) {
        EXPECT_EQ(status(), text + " \u00b7 native ICMP");
        EXPECT_TRUE(w->monitors[0]->native_engine);
        EXPECT_TRUE(wait_with_events([&] { return w->monitors[0]->recv.load() >= 1; }));
    } else {
        // Where this process may not send ICMP itself, the line says why and the system ping runs.
        EXPECT_THAT(status(), ::testing::StartsWith("Native ICMP unavailable: "));
        EXPECT_THAT(status(), ::testing::EndsWith("; probing with the system ping. " + text));
        EXPECT_FALSE(w->monitors[0]->native_engine);
    }
}

TEST_F(Window, HistoryPaneShowsTheSelectedTarget) {
    make();
    const std::string a = add("10.0.0.10");
    gui->_tick();
    const auto& ha = gui->session().history(a);
    ASSERT_EQ(ha.size(), 1u);
    EXPECT_EQ(ha[0].text, "No path discovered yet.");
    EXPECT_EQ(str(gui->analysis_box->toPlainText()), "[" + ha[0].ts + "] No path discovered yet.\n");

    const std::string b = add("192.0.2.20");
    EXPECT_EQ(str(gui->analysis_box->toPlainText()), "");
    gui->_tick();
    gui->_tick();
    EXPECT_EQ(gui->session().history(a).size(), 1u);
    EXPECT_EQ(str(gui->analysis_box->toPlainText()),
              "[" + gui->session().history(b)[0].ts + "] No path discovered yet.\n");
    select(a);
    EXPECT_EQ(str(gui->analysis_box->toPlainText()), "[" + ha[0].ts + "] No path discovered yet.\n");
}

TEST_F(Window, TheTickChainRunsOnItsOwnAndKeepsGoing) {
    make(default_net(), true, /*arm_ticks=*/true);
    const std::string key = add("10.0.0.10");
    // The first armed tick records the verdict of the new target and fills the pane.
    ASSERT_TRUE(wait_with_events([&] { return gui->session().history(key).size() == 1; }));
    EXPECT_EQ(gui->session().history(key)[0].text, "No path discovered yet.");
    // A later tick sees the discovered path: the chain re-armed itself.
    discover();
    ASSERT_TRUE(wait_with_events([&] { return gui->session().history(key).size() == 2; }));
    ASSERT_TRUE(wait_with_events([&] { return gui->tree->topLevelItemCount() == 3; }));
    EXPECT_EQ(gui->analysis_box->toPlainText().count('\n'), 2);
}

TEST_F(Window, RemoveClearsListTablesAndPaneAndKeysStayUnique) {
    make();
    const std::string a = add("10.0.0.10");
    discover();
    gui->e_interval->setText("0.2");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    const std::string b = add("10.0.0.10");
    EXPECT_EQ(b, "10.0.0.10 [2]");
    gui->e_sip_ip->setText("192.0.2.99");
    select(a);
    gui->_tick();
    ASSERT_EQ(gui->tree->topLevelItemCount(), 3);
    ASSERT_FALSE(gui->analysis_box->toPlainText().isEmpty());
    gui->e_sip_ip->setText("192.0.2.77");

    const auto wa = gui->session().find(a);
    keep_threads_of(*wa);
    QTest::mouseClick(gui->b_remove, Qt::LeftButton);
    EXPECT_FALSE(wa->running);
    EXPECT_FALSE(gui->session().find(a));
    EXPECT_EQ(hosts_of(gui->lb_hosts), (std::vector<std::string>{b}));
    EXPECT_TRUE(gui->lb_hosts->selectedItems().isEmpty());
    EXPECT_EQ(gui->cb_alert_hop->count(), 0);
    EXPECT_EQ(str(gui->alert_var()), "");
    EXPECT_EQ(gui->tree->topLevelItemCount(), 0);
    EXPECT_EQ(gui->sip_tree->topLevelItemCount(), 0);
    EXPECT_EQ(str(gui->analysis_box->toPlainText()), "");
    EXPECT_TRUE(gui->session().history(a).empty());
    // The SIP bar and the parameter entries keep their contents.
    EXPECT_EQ(str(gui->e_sip_ip->text()), "192.0.2.77");
    EXPECT_EQ(str(gui->e_interval->text()), "0.2");

    // Nothing selected: the tick keeps both tables and the pane empty, Remove does nothing.
    gui->_tick();
    EXPECT_EQ(gui->tree->topLevelItemCount(), 0);
    EXPECT_EQ(str(gui->analysis_box->toPlainText()), "");
    QTest::mouseClick(gui->b_remove, Qt::LeftButton);
    EXPECT_EQ(gui->lb_hosts->count(), 1);

    // The count of "10.0.0.10" keys is 1 again, but "10.0.0.10 [2]" is taken.
    const std::string c = add("10.0.0.10");
    EXPECT_EQ(c, "10.0.0.10 [3]");
    EXPECT_EQ(hosts_of(gui->lb_hosts), (std::vector<std::string>{b, c}));
}

TEST_F(Window, KeysAddRemoveAndQuit) {
    make();
    gui->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(gui.get()));

    // Return and the keypad's Enter in the host entry add the host, as Add Host does.
    gui->e_target->setText("10.0.0.10");
    QTest::keyClick(gui->e_target, Qt::Key_Return);
    gui->e_target->setText("10.0.0.1");
    QTest::keyClick(gui->e_target, Qt::Key_Enter, Qt::KeypadModifier);
    const std::string a = "10.0.0.10 [1]", b = "10.0.0.1 [2]";
    EXPECT_EQ(hosts_of(gui->lb_hosts), (std::vector<std::string>{a, b}));
    EXPECT_EQ(gui->get_selected_target().first, b);

    // Delete elsewhere (the host entry) removes no host; in the host list it removes the selected
    // one, as Remove does, and stops it.
    select(a);
    discover();
    gui->e_interval->setText("0.2");
    QTest::mouseClick(gui->b_start, Qt::LeftButton);
    const auto wa = gui->session().find(a);
    ASSERT_TRUE(wa->running);
    keep_threads_of(*wa);
    QTest::keyClick(gui->e_target, Qt::Key_Delete);
    EXPECT_EQ(gui->lb_hosts->count(), 2);
    gui->lb_hosts->setFocus();
    QTest::keyClick(gui->lb_hosts, Qt::Key_Delete);
    EXPECT_FALSE(wa->running);
    EXPECT_FALSE(gui->session().find(a));
    EXPECT_EQ(hosts_of(gui->lb_hosts), (std::vector<std::string>{b}));
    EXPECT_TRUE(gui->lb_hosts->selectedItems().isEmpty());
    EXPECT_EQ(gui->tree->topLevelItemCount(), 0);
    // With nothing selected Delete does nothing.
    QTest::keyClick(gui->lb_hosts, Qt::Key_Delete);
    EXPECT_EQ(hosts_of(gui->lb_hosts), (std::vector<std::string>{b}));
    EXPECT_TRUE(boxes.empty());

    // Ctrl+Q is the menu's Quit.
    EXPECT_EQ(end_requests, 0);
    QTest::keyClick(gui->lb_hosts, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(end_requests, 1);
}

// Runs `fn` on the settings dialog as soon as one shows (inside its modal wait) and closes the
// dialog afterwards if `fn` left it open, so that a failing check never leaves a test waiting.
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

std::vector<std::string> menu_texts(const QMenu* menu) {
    std::vector<std::string> texts;
    for (const QAction* a : menu->actions())
        texts.push_back(a->isSeparator() ? "----" : str(a->text()));
    return texts;
}

QAction* menu_action(QMenuBar* bar, const QString& menu, const QString& entry) {
    for (QAction* m : bar->actions())
        if (m->text() == menu && m->menu())
            for (QAction* a : m->menu()->actions())
                if (a->text() == entry)
                    return a;
    return nullptr;
}

TEST_F(Window, MenuBarHoldsAppAndHelpInOrderAndRunsTheirActions) {
    make();
    const auto menus = gui->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(str(menus[0]->text()), "App");
    EXPECT_EQ(str(menus[1]->text()), "Help");
    for (const QAction* m : menus) {
        ASSERT_NE(m->menu(), nullptr);
        EXPECT_FALSE(m->menu()->isTearOffEnabled());
    }
    EXPECT_EQ(menu_texts(menus[0]->menu()), (std::vector<std::string>{"Settings\u2026", "----", "Quit"}));
    EXPECT_EQ(menu_texts(menus[1]->menu()), (std::vector<std::string>{"Test Alarm", "About"}));

    menu_action(gui->menuBar(), "Help", "About")->trigger();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, BoxKind::Information);
    EXPECT_EQ(boxes[0].title, "About");
    EXPECT_EQ(boxes[0].text, str(about_text()));

    // "Quit" and closing the window both end the program.
    EXPECT_EQ(end_requests, 0);
    menu_action(gui->menuBar(), "App", "Quit")->trigger();
    EXPECT_EQ(end_requests, 1);
    gui->close();
    EXPECT_EQ(end_requests, 2);
}

TEST_F(Window, TestAlarmReplacesTheActiveAlarmsMessageAndOneAcknowledgementStopsIt) {
    make();
    AppSettings record = gui->session().settings_copy();
    record.alarm_sound_path = "/tmp/wire-alarm.wav"; // music, not the beep pattern
    gui->session().set_settings(record, MonitorSession::SettingsScope::record_and_copy);
    gui->start_alarm("[ICMP ALERT] 10.0.0.10 [1] hop #3 loss 50.0%");
    QPointer<QWidget> popup = gui->alarm->alarm_popup;
    ASSERT_FALSE(popup.isNull());
    EXPECT_EQ(str(gui->alarm->popup_message()->text()), "[ICMP ALERT] 10.0.0.10 [1] hop #3 loss 50.0%");
    ASSERT_TRUE(wait_with_events([&] { return sound.music_starts->load() == 1; }));

    menu_action(gui->menuBar(), "Help", "Test Alarm")->trigger();
    EXPECT_EQ(gui->alarm->alarm_popup, popup) << "the one popup is reused";
    EXPECT_EQ(str(gui->alarm->popup_message()->text()), "Test alarm \u2014 acknowledge to stop.");

    gui->set_status_text("Ready");
    QTest::mouseClick(popup->findChild<QPushButton*>("alarm_ack"), Qt::LeftButton);
    EXPECT_FALSE(gui->alarm->alarm_active);
    EXPECT_EQ(status(), "Alarm acknowledged. Monitoring continues.");
    EXPECT_TRUE(gui->alarm->wait_sound_idle(std::chrono::seconds(5)));
    EXPECT_EQ(sound.music_starts->load(), 1) << "no second sound was started";

    // Without an alarm, acknowledging changes nothing.
    gui->set_status_text("Ready");
    gui->stop_alarm();
    EXPECT_EQ(status(), "Ready");
}

TEST_F(Window, OpenSettingsRunsModallyWhileTicksGoOnAndTakesTheFourFieldsOver) {
    make(default_net(), /*admin=*/true, /*arm_ticks=*/true);
    const std::string key = add("10.0.0.10");
    const AppSettings before = gui->session().settings_copy();
    EXPECT_EQ(str(gui->csv_label->text()), before.csv_log_path);
    const std::string csv = (test::gui_test_home() / "taken_over.csv").string();

    bool modal = false;
    bool ticked = false;
    SettingsDriver driver([&](SettingsDialog& d) {
        modal = d.windowModality() == Qt::ApplicationModal && d.parentWidget() == gui.get();
        ticked = wait_with_events([&] { return !gui->session().history(key).empty(); });
        d.var_csv->setText(QString::fromStdString("  " + csv + " "));
        d.var_sound->setText(" /tmp/wire-alarm.wav ");
        d.var_webhook->setText("http://127.0.0.1:9/hook");
        d.txt_headers->setPlainText(R"({"X-Key": "k"})");
        // Apply stores every field in the record; Cancel then writes nothing more.
        d.b_apply->click();
        EXPECT_EQ(gui->session().settings_copy().webhook_url, "http://127.0.0.1:9/hook")
            << "the record is taken over as soon as the dialog stores it";
        EXPECT_EQ(gui->session().working_settings().webhook_url, before.webhook_url) << "the copies wait for the close";
        d.b_cancel->click();
    });
    QTest::mouseClick(gui->b_settings, Qt::LeftButton);
    EXPECT_EQ(driver.shown, 1);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(ticked) << "the tick runs on while the dialog is open";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Apply Networks");

    const MonitorSession& ss = gui->session();
    const AppSettings copy = ss.working_settings();
    EXPECT_EQ(copy.csv_log_path, csv);
    EXPECT_EQ(copy.alarm_sound_path, "/tmp/wire-alarm.wav");
    EXPECT_EQ(copy.webhook_url, "http://127.0.0.1:9/hook");
    EXPECT_EQ(copy.webhook_headers_json, R"({"X-Key": "k"})");
    EXPECT_EQ(str(gui->csv_label->text()), csv);
    EXPECT_EQ(str(gui->sound_label->text()), "/tmp/wire-alarm.wav");
    EXPECT_EQ(ss.settings_copy().csv_log_path, csv);

    // From the menu, Save with an empty sound file: beeps, and the settings file is written.
    SettingsDriver again([&](SettingsDialog& d) {
        d.var_sound->setText("   ");
        d.b_save->click();
    });
    menu_action(gui->menuBar(), "App", "Settings\u2026")->trigger();
    EXPECT_EQ(again.shown, 1);
    EXPECT_EQ(gui->session().working_settings().alarm_sound_path, "");
    EXPECT_EQ(str(gui->sound_label->text()), "(default beeps)");
    EXPECT_EQ(gui->session().working_settings().csv_log_path, csv);
    std::ifstream saved(test::gui_test_home() / "window_settings.json");
    std::stringstream text;
    text << saved.rdbuf();
    EXPECT_EQ(text.str(), settings_file_text(gui->session().settings_copy()));
}

// A settings file that cannot be read: its load line takes the place of "Ready" at start-up, and the
// dialog's Save keeps the file beside itself and says so in the status line.
TEST_F(Window, AnUnreadableSettingsFileIsShownAndKeptBeforeSave) {
    fs::create_directories(fs::path(CONFIG_PATH()).parent_path());
    const std::string broken = R"({"webhook_url": "https://chat.example/hook", )";
    std::ofstream(CONFIG_PATH(), std::ios::binary | std::ios::trunc) << broken;
    struct Cleanup {
        ~Cleanup() { fs::remove(CONFIG_PATH()); }
    } cleanup;
    const std::string dialog_file = (test::gui_test_home() / "window_settings.json").string();
    std::ofstream(dialog_file, std::ios::binary | std::ios::trunc) << broken;

    ::testing::internal::CaptureStdout();
    make();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(status(), ::testing::StartsWith("Settings load failed, using defaults: "));
    EXPECT_EQ(printed, status() + "\n") << "the line also goes to standard output";

    SettingsDriver driver([&](SettingsDialog& d) { d.b_save->click(); });
    menu_action(gui->menuBar(), "App", "Settings\u2026")->trigger();
    EXPECT_EQ(driver.shown, 1);
    std::string kept;
    for (const auto& e : fs::directory_iterator(test::gui_test_home()))
        if (e.path().filename().string().starts_with("window_settings.json.bad-"))
            kept = e.path().string();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(status(), "Kept the unreadable settings file as " + kept);
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
    fs::remove(kept);
}

TEST_F(Window, StartupSettingsDialogOnlyWithTheOptionAndRightsAndWithoutTakingCopiesOver) {
    const struct {
        bool auto_apply_net;
        bool admin;
        bool dialog;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.auto_apply_net) + " " + std::to_string(c.admin));
        bool during_construction = false;
        bool over_shown_window = false;
        SettingsDriver driver([&](SettingsDialog& d) {
            during_construction = gui == nullptr;
            over_shown_window = qobject_cast<CorvaneGui*>(d.parentWidget()) && d.parentWidget()->isVisible();
            d.var_webhook->setText("http://127.0.0.1:9/startup");
            d.var_voice_ip->setText("192.0.2.50");
            d.b_apply->click();
            d.b_cancel->click();
        });
        make(default_net(), c.admin, /*arm_ticks=*/false, {}, c.auto_apply_net);
        EXPECT_EQ(driver.shown, c.dialog ? 1 : 0);
        const AppSettings now = gui->session().settings_copy();
        if (c.dialog) {
            EXPECT_TRUE(during_construction) << "shown before the constructor armed the first tick";
            EXPECT_TRUE(over_shown_window) << "the main window is shown first, the dialog over it";
            EXPECT_EQ(now.webhook_url, "http://127.0.0.1:9/startup");
            EXPECT_EQ(now.voice_local_ip, "192.0.2.50");
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].title, "Apply Networks");
        } else {
            EXPECT_EQ(now.webhook_url, "");
            EXPECT_TRUE(boxes.empty());
        }
        // The window's copies keep what the constructor took.
        EXPECT_EQ(gui->session().working_settings().webhook_url, "");
        EXPECT_EQ(str(gui->csv_label->text()), gui->session().working_settings().csv_log_path);
        TearDown();
        boxes.clear();
    }
}

} // namespace

CORVANE_GUI_TEST_MAIN()
