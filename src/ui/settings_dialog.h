// The settings dialog: the two network profiles, the alarm sound, the CSV log path, the
// webhook with its message format, the probe engine and the notifications (resolution, reminders, e-mail),
// with their test buttons and the network application. It edits the AppSettings record it is given in place
// (on "Save" and "Apply Network Config" only) and writes the settings file on "Save". Modal; the event loop,
// and with it the tick, runs on while it is open. UI thread only.
#pragma once

#include "core/notify/notify_mail.h"
#include "core/netconfig/net_configurator.h"
#include "core/settings/app_settings.h"
#include "ui/dialog_boxes.h"

#include <QDialog>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

namespace corvane {

// The webhook tab's message formats: the settings value and the label shown for it, in the order offered.
inline constexpr std::array<std::pair<const char*, const char*>, 4> WEBHOOK_FORMAT_LABELS = {{
    {WEBHOOK_FORMAT_SLACK, "Slack / plain text"},
    {WEBHOOK_FORMAT_TEAMS, "Teams (Workflows)"},
    {WEBHOOK_FORMAT_DISCORD, "Discord"},
    {WEBHOOK_FORMAT_JSON, "Generic JSON"},
}};

// The transport security choices of the e-mail settings, in the order offered.
inline constexpr std::array<std::pair<const char*, const char*>, 3> SMTP_SECURITY_LABELS = {{
    {SMTP_SECURITY_STARTTLS, "STARTTLS"},
    {SMTP_SECURITY_TLS, "TLS"},
    {SMTP_SECURITY_NONE, "None"},
}};

// The text of the test message that "Test E-mail" sends.
inline constexpr const char* MAIL_TEST_MESSAGE = "Corvane e-mail test \u2705";

// The file name that the CSV save dialog proposes for the entry's text: what follows the last
// slash, backslash or drive colon, or "corvane_log.csv" for an empty entry.
QString proposed_csv_name(const QString& entry_text);

// The names offered by both interface boxes: the configurator's listing, or "Ethernet" and
// "Wi-Fi" when it lists nothing.
QStringList interface_names(const std::vector<InterfaceEntry>& listed);

// What the settings dialog reaches outside itself; tests replace them.
struct SettingsServices {
    BoxFunction message_box = show_message_box;
    std::function<bool()> is_admin = [] { return corvane::is_admin(); };
    // elevate_restart of core/platform/elevate.h: does not return when the new run started.
    std::function<std::string(const std::vector<std::string>&)> elevate;
    // The file dialogs: the chosen path, or empty when cancelled.
    std::function<QString(QWidget*)> pick_sound_file;
    std::function<QString(QWidget*, const QString& proposed)> pick_csv_file;
    std::string config_path; // empty: CONFIG_PATH()
    // Sends one e-mail for "Test E-mail" (blocking): none, or the line that says why it failed.
    std::function<std::optional<std::string>(const MailSettings&, const NotifyMessage&)> send_mail =
        [](const MailSettings& mail, const NotifyMessage& m) { return send_mail_notification(mail, m); };
    // Called each time the dialog has stored its fields in the record (Save, Apply Network Config),
    // so that an owner holding its own copy of the settings can take them over at once.
    std::function<void()> record_changed;
    // Receives the line of a save that kept an unreadable settings file (none: standard output).
    SettingsNote save_note;
    // Registers this program to start when the user logs in, or removes that (set_start_at_login
    // of core/platform/login_start.h with the running program's path): none, or why it failed.
    std::function<std::optional<std::string>(bool on)> start_at_login;
};

class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    using Services = SettingsServices;

    SettingsDialog(QWidget* parent, AppSettings& settings, const WinNetConfigurator& netcfg,
                   Services services = {});

    AppSettings& settings;
    const WinNetConfigurator& netcfg;
    QStringList if_list;
    QString if_default; // offered for a blank interface setting

    QTabWidget* nb = nullptr;
    QLineEdit* var_voice_ip = nullptr;
    QLineEdit* var_voice_mask = nullptr;
    QLineEdit* var_voice_gw = nullptr;
    QComboBox* var_voice_if = nullptr;
    QLineEdit* var_inet_ip = nullptr;
    QLineEdit* var_inet_mask = nullptr;
    QLineEdit* var_inet_gw = nullptr;
    QComboBox* var_inet_if = nullptr;
    // Each network's IPv6 address with its prefix length ("2001:db8:1::10/64") and gateway.
    QLineEdit* var_voice_ip6 = nullptr;
    QLineEdit* var_voice_gw6 = nullptr;
    QLineEdit* var_inet_ip6 = nullptr;
    QLineEdit* var_inet_gw6 = nullptr;
    QLineEdit* var_sound = nullptr;
    QLineEdit* var_csv = nullptr;
    QLineEdit* var_webhook = nullptr;
    QPlainTextEdit* txt_headers = nullptr;
    QComboBox* var_webhook_format = nullptr; // the labels of WEBHOOK_FORMAT_LABELS, each with its key as data
    QComboBox* var_probe_engine = nullptr;   // "system" or "native"
    QLineEdit* var_retrace = nullptr;        // seconds between re-traces; 0: none
    QCheckBox* var_notify_resolved = nullptr;
    QCheckBox* var_notify_route = nullptr; // notify_route_change
    QLineEdit* var_reminder_min = nullptr;
    QLineEdit* var_alert_p95 = nullptr;    // alert_p95_ms; empty: off
    QLineEdit* var_alert_jitter = nullptr; // alert_jitter_ms; empty: off
    QLineEdit* var_alert_mos = nullptr;    // alert_mos; empty or out of 1-4.5: off
    QLineEdit* var_smtp_server = nullptr;
    QLineEdit* var_smtp_port = nullptr;
    QComboBox* var_smtp_security = nullptr; // the labels of SMTP_SECURITY_LABELS, each with its key as data
    QLineEdit* var_smtp_user = nullptr;
    QLineEdit* var_smtp_password = nullptr;
    QLineEdit* var_mail_from = nullptr;
    QLineEdit* var_mail_to = nullptr;
    QCheckBox* var_confirm_downstream = nullptr; // alert_confirm_downstream "on" when checked
    QCheckBox* var_voice_class = nullptr;        // voice_class "on" when checked
    QCheckBox* var_mark_probes = nullptr;        // mark_probes "on" when checked
    QLineEdit* var_probe_dscp = nullptr;         // probe_dscp
    QCheckBox* var_minimize_to_tray = nullptr;   // minimize_to_tray "on" when checked
    QCheckBox* var_restore_targets = nullptr;    // restore_targets "on" when checked
    QCheckBox* var_start_at_login = nullptr;     // start_at_login "on" when checked
    QPushButton* b_apply = nullptr;
    QPushButton* b_save = nullptr;
    QPushButton* b_cancel = nullptr;

    // The text an interface box shows (a saved name that is not listed included).
    static QString combo_value(const QComboBox* box);

    void _pick_sound();
    void _test_sound();
    void _pick_csv();
    void _open_csv();
    void _test_webhook();
    void _test_email();
    void _apply_networks_click();
    void _apply_networks_now();
    void _save_settings_from_widgets();
    // The first profile whose IPv6 fields cannot be kept, shown in an error box; false then, and
    // nothing is taken from the widgets.
    bool _ipv6_fields_ok();
    void _save();

private:
    void _init_networks_tab();
    void _init_sound_tab();
    void _init_csv_tab();
    void _init_webhook_tab();
    void _init_advanced_tab();
    void _init_notifications_tab();
    // The e-mail fields as a record (the rest at defaults).
    AppSettings _mail_fields() const;
    QComboBox* _interface_box(const std::string& saved);
    QVBoxLayout* _path_tab(const char* title, const char* caption, QLineEdit*& entry_field, const std::string& value,
                           const char* first, void (SettingsDialog::*on_first)(), const char* second,
                           void (SettingsDialog::*on_second)());
    bool _box(BoxKind kind, const QString& title, const QString& text);
    std::string _config_path() const;

    Services services_;
};

// Opens the dialog on the record and waits until it is closed (the event loop runs on).
void run_settings_dialog(QWidget* parent, AppSettings& settings, const WinNetConfigurator& netcfg,
                         SettingsServices services = {});

// The start-up after an elevated restart: with "--auto-apply-net" and administrator rights the
// dialog opens before the first tick and this waits for it. Whether it was shown.
bool run_startup_settings(QWidget* parent, AppSettings& settings, const WinNetConfigurator& netcfg,
                          bool auto_apply_net, SettingsServices services = {});

} // namespace corvane
