#include "ui/corvane_gui.h"

#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/probing/echo_engine.h"
#include "core/probing/number.h"
#include "core/settings/paths.h"
#include "core/settings/workspace.h"
#include "ui/app_info.h"
#include "ui/app_menu.h"
#include "ui/entry_parse.h"
#include "ui/panes/pane_layout.h"
#include "ui/ui_post.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDockWidget>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>

namespace corvane {
namespace {

constexpr int kTickMs = 1000;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string s(const QString& text) {
    return text.toStdString();
}

std::optional<int> alert_hop_number(const QString& value) {
    return parse_alert_hop(s(value));
}

} // namespace

QSize initial_window_size(const QSize& available) {
    // Room for the title bar and the frame, which the window system adds outside this size.
    const QSize room = available - QSize(16, 48);
    return QSize(std::min(1320, room.width()), std::min(860, room.height()));
}

void end_process_now() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

CorvaneGui::CorvaneGui(bool auto_apply_net, GuiOptions options) : options_(std::move(options)) {
    setWindowTitle(QString::fromUtf8(APP_NAME) + QString::fromUtf8(" — ICMP + SIP, CSV, WHOIS, Analysis"));

    message_box = options_.message_box ? options_.message_box : BoxFunction(show_message_box);
    // The load problem goes to standard output as always, and to the status line, where a desktop
    // start shows it.
    SettingsRead settings = read_settings();
    if (settings.problem)
        std::cout << *settings.problem << std::endl;
    session_ = std::make_unique<MonitorSession>(observer_, std::move(settings.settings), options_.deps);
    // Every round goes to the history database beside the settings file.
    session_->open_history(path_beside(CONFIG_PATH(), HISTORY_FILE_NAME));
    workspace_path_ = options_.workspace_path.value_or(path_beside(CONFIG_PATH(), WORKSPACE_FILE_NAME));
    follower_ = std::make_unique<PathFollower>(*session_, 0);
    // A retried trace that found the path: as when Discover Path finds it.
    follower_->on_first_path = [this](const std::string& key, TargetWatch&) {
        if (const auto watch = session_->find(key))
            restart_pending_.count(key) ? _restored_path(key, watch, *watch->hops())
                                        : _discovery_done(key, watch, *watch->hops());
    };
    follower_->on_route_change = [this](const std::string& key, const PathDiff&) {
        if (get_selected_target().first == key)
            _refresh_tree();
    };
    alarm = new AlarmController(
        this, [this](const QString& text) { set_status_text(s(text)); }, options_.sound);
    _build_menu();
    _build_ui();
    // Scales beyond the day read the rounds the database keeps.
    if (history_supported()) {
        timeline->set_history_file(session_->history_path());
        incidents->set_history_file(session_->history_path());
    }
    _build_overview();
    resize(initial_window_size(screen()->availableGeometry().size()));
    if (settings.problem)
        set_status_text(*settings.problem);
    _restore_workspace();
    _startup_settings_dialog(auto_apply_net);
    _arm_tick();
}

CorvaneGui::~CorvaneGui() = default;

void CorvaneGui::_build_menu() {
    build_app_menus(menuBar(),
                    {
                        [this] { _guarded("open_settings", [this] { open_settings(); }); },
                        [this] { quit_program(); },
                        [this] { _guarded("start_alarm", [this] { start_alarm(TEST_ALARM_MESSAGE); }); },
                        [this] { _guarded("show_about", [this] { show_about(); }); },
                    });
}

void CorvaneGui::_build_ui() {
    auto* central = new QWidget;
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    const AppSettings copy = session_->working_settings();
    target_bar = new TargetBar(copy.csv_log_path, copy.alarm_sound_path);
    root->addWidget(target_bar);
    sip_bar = new SipBar;
    root->addWidget(sip_bar);

    // Middle area: hosts and analysis on the left; the hop table with its key, the timeline and
    // the SIP table on the right.
    auto* mid = new QFrame;
    auto* ml = new QHBoxLayout(mid);
    ml->setContentsMargins(8, 4, 8, 8);
    ml->setSpacing(12);

    auto* lcol = new QVBoxLayout;
    lcol->setContentsMargins(0, 0, 0, 0);
    lcol->setSpacing(0);
    hosts = new HostsPane;
    lcol->addWidget(hosts, 0);
    analysis = new AnalysisPane;
    lcol->addWidget(analysis, 1);
    // In the docks along the bottom, which have the window's width for its columns.
    incidents = new IncidentsPane;
    ml->addLayout(lcol, 0);

    auto* rcol = new QVBoxLayout;
    rcol->setContentsMargins(0, 0, 0, 0);
    rcol->setSpacing(0);
    rcol->addWidget(new QLabel(HopTable::title()), 0, Qt::AlignLeft);
    // Spare height goes mostly to the hop table and the timeline; the SIP table keeps a little.
    tree = new HopTable;
    rcol->addWidget(tree, 12);
    // Below the table, never over it.
    level_legend = new LevelLegend;
    rcol->addWidget(level_legend, 0);
    timeline = new TimelinePane;
    rcol->addWidget(timeline, 10);
    rcol->addWidget(padded(new QLabel(SipTable::title()), 0, 6, 0, 0), 0, Qt::AlignLeft);
    sip_tree = new SipTable;
    rcol->addWidget(sip_tree, 3);
    ml->addLayout(rcol, 1);
    root->addWidget(mid, 1);
    setCentralWidget(central);

    status = new QLabel("Ready");
    status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status->setContentsMargins(6, 6, 6, 6);
    // A long line is cut at the window's edge instead of widening the window.
    status->setMinimumWidth(1);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(status, 1);

    _take_pane_widgets();
    _connect_panes();
    session_->_ensure_csv();
}

void CorvaneGui::_take_pane_widgets() {
    e_target = target_bar->e_target;
    b_add_host = target_bar->b_add_host;
    b_discover = target_bar->b_discover;
    cb_alert_hop = target_bar->cb_alert_hop;
    cb_network = target_bar->cb_network;
    cb_family = target_bar->cb_family;
    b_settings = target_bar->b_settings;
    e_thresh = target_bar->e_thresh;
    e_window = target_bar->e_window;
    e_interval = target_bar->e_interval;
    e_hystN = target_bar->e_hystN;
    e_hystK = target_bar->e_hystK;
    e_cool = target_bar->e_cool;
    csv_label = target_bar->csv_label;
    sound_label = target_bar->sound_label;
    var_sip_enable = sip_bar->var_sip_enable;
    e_sip_ip = sip_bar->e_sip_ip;
    e_sip_ports = sip_bar->e_sip_ports;
    cb_sip_proto = sip_bar->cb_sip_proto;
    b_apply_sip = sip_bar->b_apply_sip;
    lb_hosts = hosts->lb_hosts;
    b_start = hosts->b_start;
    b_stop = hosts->b_stop;
    b_remove = hosts->b_remove;
    analysis_title = analysis->analysis_title;
    analysis_box = analysis->analysis_box;
    analysis_scroll = analysis->analysis_scroll;
}

void CorvaneGui::_connect_panes() {
    const WallClock* clock = options_.deps.clock;
    const auto wall_now = [clock] { return epoch_second(clock->now()); };
    timeline->now = wall_now;
    incidents->now = wall_now;
    timeline->report = [this](const QString& text) { set_status_text(s(text)); };
    incidents->report = [this](const QString& text) { set_status_text(s(text)); };
    // What the store holds goes to the database before a list or a report reads it.
    incidents->before_read = [this] {
        if (HistoryStore* store = session_->history_store())
            store->flush();
    };
    timeline->save_report = [this](const TimelineView& v) {
        incidents->before_read();
        save_report_as(this, {session_->history_path(), get_selected_target().first, v.from, v.to},
                       incidents->pick_save_path, incidents->report);
    };

    _wire(b_add_host, &QPushButton::clicked, "add_host", &CorvaneGui::add_host);
    _wire(e_target, &QLineEdit::returnPressed, "add_host", &CorvaneGui::add_host);
    _wire(b_discover, &QPushButton::clicked, "discover_selected", &CorvaneGui::discover_selected);
    connect(cb_alert_hop, &QComboBox::activated, this, [this](int index) {
        _guarded("_on_alert_var_change", [this, index] {
            alert_var_ = cb_alert_hop->itemText(index);
            _show_alert_var();
            _on_alert_var_change();
        });
    });
    _wire(cb_network, &QComboBox::activated, "_apply_network_choice", &CorvaneGui::_apply_network_choice);
    _wire(cb_family, &QComboBox::activated, "_apply_family_choice", &CorvaneGui::_apply_family_choice);
    _wire(b_settings, &QPushButton::clicked, "open_settings", &CorvaneGui::open_settings);
    _wire(var_sip_enable, &QCheckBox::clicked, "_apply_sip_config", &CorvaneGui::_apply_sip_config);
    _wire(cb_sip_proto, &QComboBox::activated, "_apply_sip_config", &CorvaneGui::_apply_sip_config);
    _wire(b_apply_sip, &QPushButton::clicked, "_apply_sip_config", &CorvaneGui::_apply_sip_config);
    lb_hosts->installEventFilter(this);
    e_sip_ip->installEventFilter(this);
    e_sip_ports->installEventFilter(this);
    // A row of the hop or SIP table chooses the strip the timeline shows for the selected target.
    const auto choose = [this](const char* what, std::map<std::string, std::string>& chosen) {
        return [this, what, &chosen](const QString& series) {
            _guarded(what, [&] {
                if (const Selected sel = get_selected_target(); sel.second) {
                    chosen[sel.first] = s(series);
                    _refresh_timeline();
                }
            });
        };
    };
    connect(tree, &HopTable::hop_chosen, this, choose("choose hop", chosen_hop));
    connect(sip_tree, &SipTable::probe_chosen, this, choose("choose SIP probe", chosen_sip));
    _wire(lb_hosts, &QListWidget::itemSelectionChanged, "_on_select_host", &CorvaneGui::_on_select_host);
    _wire(b_start, &QPushButton::clicked, "start_selected", &CorvaneGui::start_selected);
    _wire(b_stop, &QPushButton::clicked, "stop_selected", &CorvaneGui::stop_selected);
    _wire(b_remove, &QPushButton::clicked, "remove_selected", &CorvaneGui::remove_selected);
}

template <class Sender, class Signal>
void CorvaneGui::_wire(Sender* sender, Signal signal, const char* what, void (CorvaneGui::*handler)()) {
    connect(sender, signal, this,
            [this, what, handler] { _guarded(what, [this, handler] { (this->*handler)(); }); });
}

bool CorvaneGui::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut && (watched == e_sip_ip || watched == e_sip_ports))
        _guarded("_apply_sip_config", [this] { _apply_sip_config(); });
    // Delete in the host list removes the selected host, as the Remove button does.
    if (watched == lb_hosts && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            _guarded("remove_selected", [this] { remove_selected(); });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void CorvaneGui::_guarded(const char* what, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        std::cerr << "Exception in " << what << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Exception in " << what << std::endl;
    }
}

// ---------------------------------------------------------------- status and message boxes

void CorvaneGui::set_status_text(const std::string& text) {
    if (status)
        status->setText(q(text));
}

void CorvaneGui::Observer::status(const std::string& text) {
    if (QThread::currentThread() == gui_.thread()) {
        gui_.set_status_text(text);
        return;
    }
    post_to_ui(gui_.self_, [self = gui_.self_, text] { self->set_status_text(text); });
}

void CorvaneGui::_show_message(BoxKind kind, const QString& title, const QString& text) {
    if (message_box)
        message_box(this, kind, title, text);
}

// ---------------------------------------------------------------- alarm, settings, menu actions

void CorvaneGui::start_alarm(const std::string& message) {
    // The sound file is the window's copy, taken when it was built or the settings last closed.
    alarm->alarm_sound_path = session_->working_settings().alarm_sound_path;
    alarm->start_alarm(q(message));
}

void CorvaneGui::stop_alarm() {
    alarm->stop_alarm();
}

void CorvaneGui::closeEvent(QCloseEvent* event) {
    quit_program();
    QMainWindow::closeEvent(event);
}

void CorvaneGui::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimised with the option on, the window leaves the taskbar; the tray icon brings it back.
    // Without a tray there would be no way back, so it stays.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray && tray->available() &&
        switch_on(session_->settings_copy().minimize_to_tray, false))
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                hide();
        });
}

void CorvaneGui::Observer::history_appended(const std::string& key, const AnalysisEntry& entry) {
    gui_._history_appended(key, entry);
}

void CorvaneGui::Observer::start_alarm(const std::string& message) {
    gui_.start_alarm(message);
    if (gui_.tray)
        gui_.tray->notify_alert(q(message));
}

void CorvaneGui::Observer::tick_failed(const std::string& error) {
    std::cerr << "Exception in _tick: " << error << std::endl;
}

// ---------------------------------------------------------------- the tick

void CorvaneGui::_arm_tick() {
    if (options_.arm_ticks)
        QTimer::singleShot(kTickMs, this, [this] { _tick(); });
}

double CorvaneGui::monotonic_seconds() const {
    return std::chrono::duration<double>(options_.deps.mono_clock->now().time_since_epoch()).count();
}

// The re-trace interval of the settings, handed to the retracer when it changed; 0 when off.
double CorvaneGui::_retrace_interval(double now) {
    const double interval =
        static_cast<double>(retrace_seconds(session_->settings_copy().retrace_interval_s).value_or(0));
    if (interval != follower_->retracer.interval())
        follower_->retracer.set_interval(interval, now);
    return interval;
}

void CorvaneGui::_follow_paths() {
    const double now = monotonic_seconds();
    _retrace_interval(now);
    follower_->step(now);
}

void CorvaneGui::_tick() {
    _guarded("_tick", [this] {
        _refresh_tree();
        session_->tick();
        _follow_paths();
        _refresh_overview();
    });
    _arm_tick();
}

void CorvaneGui::_build_overview() {
    overview = new TargetsOverview;
    auto* dock = new QDockWidget(QStringLiteral("Targets"), this);
    dock->setObjectName(QStringLiteral("targets_dock"));
    dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    dock->setWidget(overview);
    addDockWidget(Qt::BottomDockWidgetArea, dock);
    // The selected target's incidents behind a tab beside the overview, in the same height.
    auto* incidents_dock = new QDockWidget(IncidentsPane::title(), this);
    incidents_dock->setObjectName(QStringLiteral("incidents_dock"));
    incidents_dock->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    incidents_dock->setWidget(incidents);
    addDockWidget(Qt::BottomDockWidgetArea, incidents_dock);
    tabifyDockWidget(dock, incidents_dock);
    // Their tabs name them: no title bar above, a height the window cannot spare on a 1920 x 1080
    // screen at 150 %. A dock dragged out by its tab has its title bar while it floats.
    for (QDockWidget* d : {dock, incidents_dock}) {
        auto* no_title = new QWidget(d);
        d->setTitleBarWidget(no_title);
        connect(d, &QDockWidget::topLevelChanged, d,
                [d, no_title](bool floating) { d->setTitleBarWidget(floating ? nullptr : no_title); });
    }
    dock->raise();
    resizeDocks({dock}, {overview->sizeHint().height()}, Qt::Vertical);
    tray = new StatusTray(this);
    connect(overview, &TargetsOverview::target_activated, hosts, &HostsPane::select);
}

void CorvaneGui::_refresh_overview() {
    const std::vector<TargetsOverview::Row> rows = overview_rows(*session_);
    overview->show_rows(rows);
    std::vector<TargetSummary> summaries;
    for (const TargetsOverview::Row& row : rows)
        summaries.push_back(row.summary);
    tray->update(summaries);
}

std::string CorvaneGui::_analyze_target(const TargetWatch& tw) const {
    return session_->_analyze_target(tw);
}

void CorvaneGui::_set_analysis_once_per_change(const std::string& key, const std::string& text) {
    session_->_set_analysis_once_per_change(key, text);
}

void CorvaneGui::_append_analysis_event(const std::string& key, const std::string& text) {
    session_->_append_analysis_event(key, text);
}

// ---------------------------------------------------------------- analysis pane

void CorvaneGui::_history_appended(const std::string& key, const AnalysisEntry& entry) {
    const Selected sel = get_selected_target();
    if (!sel.second || sel.first != key)
        return;
    analysis->append(entry);
    pane_key_ = key;
}

void CorvaneGui::_render_analysis_history(const std::string& key) {
    analysis->show_entries(session_->history(key));
    pane_key_ = key;
}

void CorvaneGui::_clear_analysis_log(const std::string& key) {
    session_->_clear_analysis_log(key);
    if (pane_key_ == key)
        analysis->clear();
}

// ---------------------------------------------------------------- selection and tables

CorvaneGui::Selected CorvaneGui::get_selected_target() const {
    const std::string key = hosts ? s(hosts->selected()) : std::string();
    if (key.empty())
        return {"", nullptr};
    auto watch = session_->find(key);
    if (!watch)
        return {"", nullptr};
    return {key, std::move(watch)};
}

void CorvaneGui::_refresh_tree() {
    const Selected sel = get_selected_target();
    tree->clear();
    if (sel.second && !sel.second->hops()->empty()) {
        std::vector<MonitorSession::RowLevels> levels;
        auto rows = session_->hop_rows(*sel.second, &levels);
        tree->show_rows(rows, levels, *sel.second->hops());
    }
    sip_tree->clear();
    if (sel.second && !sel.second->sip_monitors.empty())
        sip_tree->show_rows(session_->sip_rows(*sel.second));
    _refresh_timeline();
}

void CorvaneGui::_refresh_timeline() {
    const Selected sel = get_selected_target();
    incidents->show_target(sel.second ? sel.first : std::string());
    if (!sel.second) {
        timeline->show_strips(nullptr, "", {});
        return;
    }
    const auto chosen = [&sel](const std::map<std::string, std::string>& m) -> std::optional<std::string> {
        const auto it = m.find(sel.first);
        return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    timeline->show_target(&session_->sample_history(), sel.first, *sel.second->hops(),
                          sel.second->alert_hop_num, chosen(chosen_hop), chosen(chosen_sip));
}

// ---------------------------------------------------------------- the alert-hop box

void CorvaneGui::_show_alert_var() {
    target_bar->show_alert_value(alert_var_);
}

void CorvaneGui::_set_alert_entries(const QStringList& entries) {
    target_bar->set_alert_entries(entries, alert_var_);
}

void CorvaneGui::set_alert_var(const QString& value) {
    alert_var_ = value;
    _show_alert_var();
    _on_alert_var_change();
}

void CorvaneGui::_on_alert_var_change() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    const std::optional<int> n = alert_hop_number(alert_var_);
    if (!n)
        return;
    sel.second->alert_hop_num = *n;
    set_status_text(sel.first + ": alert hop set to #" + std::to_string(*n));
    _refresh_tree();
    _save_workspace();
}

// ---------------------------------------------------------------- handlers

void CorvaneGui::add_host() {
    const std::string typed = strip(s(e_target->text()));
    if (typed.empty())
        return;
    if (!is_valid_target(typed)) {
        _show_message(BoxKind::Warning, "Add Host", "Not a valid host name or IP address: " + q(typed));
        return;
    }
    // The same host again is most often a slip: asked first, and a "no" selects the one there.
    for (const auto& [existing, watch] : session_->targets())
        if (watch->target == typed) {
            if (!message_box ||
                !message_box(this, BoxKind::Question, QStringLiteral("Add Host"),
                             q(typed) + " is already in the list as " + q(existing) + ". Add it again?")) {
                hosts->select(q(existing));
                _on_select_host();
                e_target->clear();
                return;
            }
            break;
        }
    const std::string key = session_->add_target(typed);
    if (key.empty())
        return;
    hosts->add_and_select(q(key));
    _on_select_host();
    _save_workspace();
    // Ready for the next host.
    e_target->clear();
}

void CorvaneGui::_on_select_host() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    TargetWatch& tw = *sel.second;

    const auto hops = tw.hops();
    if (!hops->empty()) {
        const QStringList entries = TargetBar::alert_entries(*hops);
        _set_alert_entries(entries);
        if (const auto entry = TargetBar::alert_entry(entries, tw.alert_hop_num.value_or(0)))
            set_alert_var(*entry);
    }

    target_bar->show_network(tw.network_choice);
    target_bar->show_family(tw.family);
    sip_bar->show_settings(tw.sip_enabled, tw.sip_server_ip, tw.sip_ports, tw.sip_proto);
    _render_analysis_history(sel.first);
    _refresh_tree();
}

void CorvaneGui::discover_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second) {
        _show_message(BoxKind::Information, "Select host", "Select a host in the list first.");
        return;
    }
    set_status_text("Discovering path for " + sel.first + QString::fromUtf8(" …").toStdString());
    session_->discover_async(sel.first, [self = self_](TargetDiscovery d) {
        if (d.error)
            std::cerr << "Exception in discover_selected: " << *d.error << std::endl;
        post_to_ui(self, [self, d = std::move(d)] {
            self->_guarded("discover_selected", [&] { self->_discovery_done(d.key, d.watch, d.hops); });
        });
    });
}

void CorvaneGui::_discovery_done(const std::string& key, const std::shared_ptr<TargetWatch>& watch,
                                 const std::vector<HopInfo>& hops) {
    if (hops.empty()) {
        // With re-trace on, the trace is tried again on the back-off until it finds the path.
        if (const double now = monotonic_seconds(); _retrace_interval(now) > 0)
            follower_->discovered(key, false, now);
        _show_message(BoxKind::Error, "Trace failed", "Could not discover hops (tracert).");
        set_status_text("Trace failed for " + key);
        return;
    }
    const QStringList entries = TargetBar::alert_entries(hops);
    _set_alert_entries(entries);
    set_alert_var(entries.front());
    session_->prefetch_whois(watch);
    set_status_text("Discovered " + std::to_string(hops.size()) + " hops for " + key + ".");
    _refresh_tree();
}

void CorvaneGui::_apply_network_choice() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    std::string choice = strip(s(cb_network->currentText()));
    if (choice.empty())
        choice = "Auto";
    sel.second->network_choice = choice;
    set_status_text(sel.first + ": network set to " + choice);
    _save_workspace();
}

void CorvaneGui::_apply_family_choice() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    const FamilyChoice choice =
        parse_family_choice(s(cb_family->currentText())).value_or(FamilyChoice::automatic);
    sel.second->family = choice;
    set_status_text(sel.first + ": family set to " + family_choice_text(choice));
    _save_workspace();
}

SipEntries CorvaneGui::_sip_entries() const {
    return {var_sip_enable->isChecked(), strip(s(e_sip_ip->text())), parse_port_list(s(e_sip_ports->text())),
            strip(s(cb_sip_proto->currentText()))};
}

void CorvaneGui::_apply_sip_config() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    TargetWatch& tw = *sel.second;
    const SipEntries sip = _sip_entries();
    tw.sip_enabled = sip.enabled;
    tw.sip_server_ip = sip.server_ip;
    tw.sip_ports = sip.ports;
    if (sip.proto == "UDP" || sip.proto == "TCP" || sip.proto == "Both")
        tw.sip_proto = sip.proto;
    _save_workspace();
    if (tw.running) {
        tw.rebuild_sip_only();
        set_status_text(sel.first + ": SIP settings applied (" + tw.sip_proto + ").");
        _refresh_tree();
    }
}

void CorvaneGui::start_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    StartParams p;
    // Each value is stored as soon as it has been read; the first unreadable one ends the reading.
    p.unreadable = ![&] {
        // A loss percentage: outside 0..100 an alert would fire on every tick or never.
        const auto thresh = parse_decimal(s(e_thresh->text()));
        if (!thresh || *thresh < 0 || *thresh > 100)
            return false;
        p.threshold = thresh;
        return (p.window = parse_whole(s(e_window->text()))) &&
               (p.interval = parse_decimal(s(e_interval->text()))) &&
               (p.hyst_n = parse_whole(s(e_hystN->text()))) && (p.hyst_k = parse_whole(s(e_hystK->text()))) &&
               (p.cooldown = parse_whole(s(e_cool->text())));
    }();
    p.alert_hop_if_unset = alert_hop_number(alert_var_);
    std::string choice = strip(s(cb_network->currentText()));
    p.network = choice.empty() ? "Auto" : choice;
    p.family = parse_family_choice(s(cb_family->currentText())).value_or(FamilyChoice::automatic);
    p.clear_history = true;
    p.is_admin = [this] { return options_.is_admin(); };
    p.sip = _sip_entries();

    const StartResult r = session_->start_target(sel.first, p);
    if (r.failed == StartFailure::unreadable) {
        _show_message(BoxKind::Error, "Bad settings", "Check Threshold/Window/Interval/Hysteresis values.");
        return;
    }
    if (r.failed == StartFailure::no_path) {
        set_status_text("Please run 'Discover Path' first.");
        return;
    }
    if (!r)
        return;
    if (pane_key_ == sel.first)
        analysis->clear();
    if (r.running)
        follower_->discovered(sel.first, true, monotonic_seconds());
    _refresh_tree();

    const TargetWatch& tw = *sel.second;
    const MonitorSession& ss = *session_;
    const std::string hop = tw.alert_hop_num ? std::to_string(*tw.alert_hop_num) : "None";
    std::string text = "Monitoring " + sel.first + " on " + tw.network_choice + " (alert hop #" + hop +
                       ", thr " + format_fixed1(tw.alert_threshold) + "%, H" + std::to_string(ss.hystN) +
                       "/" + std::to_string(ss.hystK) + ", cd " + std::to_string(ss.cooldown) + "s)";
    if (r.native)
        text += NATIVE_ENGINE_SUFFIX;
    // The warnings would be replaced before anyone could read them: they go in front of the final text.
    if (!r.fallback.empty())
        text = r.fallback + " " + text;
    if (!r.route_warning.empty())
        text = r.route_warning + " " + text;
    set_status_text(text);
    _save_workspace();
}

void CorvaneGui::stop_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    sel.second->stop();
    follower_->forget(sel.first);
    restart_pending_.erase(sel.first);
    set_status_text("Stopped " + sel.first);
    _save_workspace();
}

void CorvaneGui::remove_selected() {
    const Selected sel = get_selected_target();
    if (!sel.second)
        return;
    session_->remove_target(sel.first);
    follower_->forget(sel.first);
    chosen_hop.erase(sel.first);
    chosen_sip.erase(sel.first);
    hosts->remove_selected();
    {
        const QSignalBlocker block(cb_alert_hop);
        cb_alert_hop->clear();
    }
    set_alert_var("");
    tree->clear();
    sip_tree->clear();
    _refresh_timeline();
    _clear_analysis_log(sel.first);
    analysis_box->clear();
    restart_pending_.erase(sel.first);
    _save_workspace();
}

} // namespace corvane
