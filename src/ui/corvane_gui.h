// The main window: the assembly of the panes (ui/panes/: the target and SIP bars, host list,
// analysis, incidents, hop and SIP tables, timeline, targets overview, tray icon) and the
// once-a-second tick. The logic lives in the MonitorSession it owns; the window turns widget
// events into session calls and the session's reports into widget updates.
//
// Threads: everything here runs on the UI thread. The only things that arrive from elsewhere are
// status lines (the configurator may report from a discovery worker) and the completion of a
// discovery; both come through post_to_ui (ui/ui_post.h) and are dropped if the window is gone by
// then.
#pragma once

#include "core/session/monitor_session.h"
#include "core/session/path_follower.h"
#include "core/platform/admin.h"
#include "core/platform/clock.h"
#include "ui/alarm.h"
#include "ui/dialog_boxes.h"
#include "ui/settings_dialog.h"
#include "ui/panes/hop_table.h"
#include "ui/panes/hosts_pane.h"
#include "ui/panes/incidents_pane.h"
#include "ui/panes/status_tray.h"
#include "ui/panes/target_bar.h"
#include "ui/panes/targets_overview.h"
#include "ui/panes/timeline_pane.h"

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollBar;

namespace corvane {

// The window's first size: 1320 × 860, less where the screen's free area (without panels and task
// bars) is smaller. The window can shrink further, down to what its panes need.
QSize initial_window_size(const QSize& available);

// Flushes the standard streams and ends the process at once with status 0: monitor, lookup and
// sound threads are not waited for and no destructor runs, so none can race them.
[[noreturn]] void end_process_now();

// What the window takes from outside; tests replace the runner, the clock, the rights test, the
// boxes, the dialogs' file pickers, the sound output and the end of the process.
struct GuiOptions {
    SessionDeps deps;
    std::function<bool()> is_admin = [] { return corvane::is_admin(); };
    // False: no tick is ever armed; tests call _tick() themselves.
    bool arm_ticks = true;
    // The window's message boxes; also given to the settings dialog and the About box.
    BoxFunction message_box = show_message_box;
    // The settings dialog's other services; its boxes and rights test are the window's.
    SettingsServices settings_services;
    SoundOutput sound = system_sound_output();
    // "Quit" and closing the window.
    std::function<void()> end_program = [] { end_process_now(); };
    // The workspace file (targets and their parameters); none: corvane_workspace.json beside the
    // settings file; empty: no workspace is read or written.
    std::optional<std::string> workspace_path;
};

class CorvaneGui : public QMainWindow {
    Q_OBJECT

public:
    explicit CorvaneGui(bool auto_apply_net = false, GuiOptions options = {});
    ~CorvaneGui() override;

    MonitorSession& session() { return *session_; }

    using Selected = std::pair<std::string, std::shared_ptr<TargetWatch>>; // {"", null}: none
    Selected get_selected_target() const;

    // The tick and the passes it runs.
    void _tick();
    std::string _analyze_target(const TargetWatch& tw) const;
    void _set_analysis_once_per_change(const std::string& key, const std::string& text);
    void _append_analysis_event(const std::string& key, const std::string& text);
    void _render_analysis_history(const std::string& key);
    void _clear_analysis_log(const std::string& key);
    void _refresh_tree();
    // The timeline pane follows the selected target and its chosen hop and SIP probe.
    void _refresh_timeline();
    // The hop (address) or SIP probe (series) whose strip the pane shows for a target; a hop-table
    // row click chooses the hop, a SIP-table row click the probe. Without a choice: the alert hop.
    std::map<std::string, std::string> chosen_hop;
    std::map<std::string, std::string> chosen_sip;

    // Handlers of the controls.
    void add_host();
    void discover_selected();
    void _on_alert_var_change();
    void _apply_network_choice();
    void _apply_family_choice();
    void _apply_sip_config();
    // The SIP entries of the window as typed (white space removed, ports read as a list).
    SipEntries _sip_entries() const;
    void start_selected();
    void stop_selected();
    void remove_selected();
    void _on_select_host();
    void open_settings();
    void show_about();
    // An alert fired (or the test alarm): the alarm popup and sound, or a new message in the
    // active alarm's popup.
    void start_alarm(const std::string& message);
    void stop_alarm();
    // "Quit" and closing the window: the process ends at once.
    void quit_program();
    AlarmController* alarm = nullptr;

    // The alert-hop box's value. Every write made by the program goes through set_alert_var, which
    // runs _on_alert_var_change also when the value does not change.
    const QString& alert_var() const { return alert_var_; }
    void set_alert_var(const QString& value);

    // Every message box of the window and its dialogs goes through here; tests replace it so that
    // nothing blocks. Starts as GuiOptions::message_box.
    BoxFunction message_box;

    // The panes, and the widgets of theirs that the handlers read.
    TargetBar* target_bar = nullptr;
    SipBar* sip_bar = nullptr;
    HostsPane* hosts = nullptr;
    AnalysisPane* analysis = nullptr;
    QLineEdit* e_target = nullptr;
    QComboBox* cb_alert_hop = nullptr;
    QComboBox* cb_network = nullptr;
    QComboBox* cb_family = nullptr;
    QLabel* csv_label = nullptr;
    QLabel* sound_label = nullptr;
    QLineEdit* e_thresh = nullptr;
    QLineEdit* e_window = nullptr;
    QLineEdit* e_interval = nullptr;
    QLineEdit* e_hystN = nullptr;
    QLineEdit* e_hystK = nullptr;
    QLineEdit* e_cool = nullptr;
    QCheckBox* var_sip_enable = nullptr;
    QLineEdit* e_sip_ip = nullptr;
    QLineEdit* e_sip_ports = nullptr;
    QComboBox* cb_sip_proto = nullptr;
    QListWidget* lb_hosts = nullptr;
    QLabel* analysis_title = nullptr;
    QPlainTextEdit* analysis_box = nullptr;
    QScrollBar* analysis_scroll = nullptr;
    HopTable* tree = nullptr;
    SipTable* sip_tree = nullptr;
    LevelLegend* level_legend = nullptr;
    TimelinePane* timeline = nullptr;
    IncidentsPane* incidents = nullptr;
    // The "Targets" pane, docked below the window's body; refreshed after every tick.
    TargetsOverview* overview = nullptr;
    // The tray icon in the worst target's colour; notifies each alert.
    StatusTray* tray = nullptr;
    void _build_overview();
    void _refresh_overview();
    QLabel* status = nullptr;
    QPushButton* b_add_host = nullptr;
    QPushButton* b_discover = nullptr;
    QPushButton* b_settings = nullptr;
    QPushButton* b_apply_sip = nullptr;
    QPushButton* b_start = nullptr;
    QPushButton* b_stop = nullptr;
    QPushButton* b_remove = nullptr;

    // The status line now (UI thread).
    void set_status_text(const std::string& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _build_menu();
    void _build_ui();
    // The pane widgets the handlers read, taken into the window's names; the panes' wiring.
    void _take_pane_widgets();
    void _connect_panes();
    // Connects a signal to a handler that runs through _guarded under the handler's name.
    template <class Sender, class Signal>
    void _wire(Sender* sender, Signal signal, const char* what, void (CorvaneGui::*handler)());
    void _arm_tick();
    void _discovery_done(const std::string& key, const std::shared_ptr<TargetWatch>& watch,
                         const std::vector<HopInfo>& hops);
    void _show_alert_var();
    void _set_alert_entries(const QStringList& entries);
    void _show_message(BoxKind kind, const QString& title, const QString& text);
    // The dialog's services over `record`, the copy of the settings that it edits.
    SettingsServices _settings_services(const AppSettings& record);
    void _refresh_settings_labels();
    // Runs a handler; an exception it lets through goes to standard error, as a failed callback.
    void _guarded(const char* what, const std::function<void()>& fn);

    // The session's reports, turned into widget updates (on the UI thread).
    class Observer : public SessionObserver {
    public:
        explicit Observer(CorvaneGui& gui) : gui_(gui) {}
        void status(const std::string& text) override;
        void history_appended(const std::string& key, const AnalysisEntry& entry) override;
        void start_alarm(const std::string& message) override;
        void tick_failed(const std::string& error) override;

    private:
        CorvaneGui& gui_;
    };
    void _history_appended(const std::string& key, const AnalysisEntry& entry);

    // The workspace: read at start (its targets listed again, re-traced, and those that were
    // running started), written whole after every change of the targets or their parameters.
    void _restore_workspace();
    void _save_workspace();
    void _restored_path(const std::string& key, const std::shared_ptr<TargetWatch>& watch,
                        const std::vector<HopInfo>& hops);
    std::string workspace_path_;
    bool workspace_writable_ = true;
    bool workspace_failed_ = false;        // a failed write was reported; said again after a success
    std::set<std::string> restart_pending_; // restored running targets whose path is being traced

    // The start-up settings dialog of an elevated restart (--auto-apply-net with rights).
    void _startup_settings_dialog(bool auto_apply_net);

    GuiOptions options_;
    Observer observer_{*this};
    // Made on the UI thread; worker threads copy it to post back safely.
    const QPointer<CorvaneGui> self_{this};
    std::unique_ptr<MonitorSession> session_;
    // Re-traces of the running targets, every retrace_interval_s seconds of the settings (none at 0).
    std::unique_ptr<PathFollower> follower_;
    void _follow_paths();
    double _retrace_interval(double now);
    // Seconds of the injected monotonic clock.
    double monotonic_seconds() const;
    QString alert_var_;
    std::string pane_key_; // whose history the analysis pane shows; empty: none
    bool pane_shows_history_ = false;
};

} // namespace corvane
