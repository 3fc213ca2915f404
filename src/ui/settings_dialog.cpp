#include "ui/settings_dialog.h"

#include "core/probing/quoted_header.h"

#include "core/notify/notify_format.h"
#include "core/notify/notify_mail.h"
#include "core/notify/webhook.h"
#include "core/notify/webhook_check.h"
#include "core/netconfig/network_apply.h"
#include "core/platform/beep.h"
#include "core/platform/clock.h"
#include "core/platform/elevate.h"
#include "core/platform/login_start.h"
#include "core/platform/open_file.h"
#include "core/platform/sound_check.h"
#include "ui/app_info.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QComboBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace corvane {

namespace {

std::string text_of(const QString& s) { return s.toStdString(); }
QString qtext(const std::string& s) { return QString::fromStdString(s); }

// A row holding `w` with the given outer spacing, left-aligned unless it fills the width.
QHBoxLayout* padded(QVBoxLayout* parent, QWidget* w, int left, int top, int right, int bottom, bool fill = false) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, top, right, bottom);
    row->setSpacing(0);
    row->addWidget(w, fill ? 1 : 0);
    if (!fill)
        row->addStretch(1);
    parent->addLayout(row);
    return row;
}

int char_width(const QWidget* w, int chars) { return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * chars; }

QLineEdit* entry(QWidget* parent, const std::string& text, int chars) {
    auto* e = new QLineEdit(qtext(text), parent);
    e->setFixedWidth(char_width(e, chars) + 12);
    return e;
}

QLabel* cell_label(const char* text, QWidget* parent) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setContentsMargins(6, 4, 6, 4);
    return l;
}

} // namespace

QString proposed_csv_name(const QString& entry_text) {
    if (entry_text.isEmpty())
        return QStringLiteral("corvane_log.csv");
    const qsizetype cut = std::max({entry_text.lastIndexOf(QLatin1Char('/')), entry_text.lastIndexOf(QLatin1Char('\\')),
                                    entry_text.lastIndexOf(QLatin1Char(':'))});
    return entry_text.mid(cut + 1);
}

QStringList interface_names(const std::vector<InterfaceEntry>& listed) {
    QStringList names;
    for (const auto& e : listed)
        names << qtext(e.name);
    if (names.isEmpty())
        names << QStringLiteral("Ethernet") << QStringLiteral("Wi-Fi");
    return names;
}

SettingsDialog::SettingsDialog(QWidget* parent, AppSettings& settings_, const WinNetConfigurator& netcfg_,
                               Services services)
    : QDialog(parent), settings(settings_), netcfg(netcfg_), services_(std::move(services)) {
    if (!services_.message_box)
        services_.message_box = show_message_box;
    if (!services_.is_admin)
        services_.is_admin = [] { return corvane::is_admin(); };
    if (!services_.elevate)
        services_.elevate = [](const std::vector<std::string>& args) { return elevate_restart(args); };
    if (!services_.start_at_login)
        services_.start_at_login = [](bool on) {
            return set_start_at_login(
                on, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toUtf8().toStdString());
        };
    if (!services_.pick_sound_file)
        services_.pick_sound_file = [](QWidget* p) {
            return QFileDialog::getOpenFileName(p, QString(), QString(),
                                                QStringLiteral("Audio (*.wav *.mp3);;All files (*.*)"));
        };
    if (!services_.pick_csv_file)
        services_.pick_csv_file = [](QWidget* p, const QString& proposed) {
            QFileDialog dlg(p);
            dlg.setAcceptMode(QFileDialog::AcceptSave);
            dlg.setDefaultSuffix(QStringLiteral("csv"));
            dlg.setNameFilter(QStringLiteral("CSV (*.csv)"));
            dlg.selectFile(proposed);
            return dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty() ? dlg.selectedFiles().first()
                                                                                     : QString();
        };

    setWindowTitle(QStringLiteral("Settings"));
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(true);

    if_list = interface_names(netcfg.list_interfaces());
    // The interface offered for a blank setting: the default route's where the tools tell it,
    // else the first listed one that is not the loopback.
    if_default = qtext(netcfg.default_route_interface());
    if (!if_list.contains(if_default)) {
        if_default = if_list.first();
        if (std::string_view(netcfg.dialect().name()) != "windows")
            for (const QString& name : if_list)
                if (name != QStringLiteral("lo")) {
                    if_default = name;
                    break;
                }
    }

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* nb_row = new QVBoxLayout;
    nb_row->setContentsMargins(8, 8, 8, 8);
    nb = new QTabWidget(this);
    nb_row->addWidget(nb);
    root->addLayout(nb_row, 1);

    _init_networks_tab();
    _init_sound_tab();
    _init_csv_tab();
    _init_webhook_tab();
    _init_advanced_tab();
    _init_notifications_tab();

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 8);
    buttons->setSpacing(0);
    b_apply = new QPushButton(QStringLiteral("Apply Network Config"), this);
    b_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    b_save = new QPushButton(QStringLiteral("Save"), this);
    buttons->addWidget(b_apply);
    buttons->addStretch(1);
    buttons->addWidget(b_cancel);
    buttons->addSpacing(6);
    buttons->addWidget(b_save);
    buttons->addSpacing(6);
    root->addLayout(buttons);
    // No button is the default: Enter in an entry must not save the dialog.
    for (QPushButton* b : {b_apply, b_cancel, b_save}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(b_apply, &QPushButton::clicked, this, &SettingsDialog::_apply_networks_click);
    connect(b_save, &QPushButton::clicked, this, &SettingsDialog::_save);
    connect(b_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

QComboBox* SettingsDialog::_interface_box(const std::string& saved) {
    auto* box = new QComboBox(this);
    box->setEditable(false);
    box->addItems(if_list);
    box->setMinimumContentsLength(18);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    const QString value = saved.empty() ? if_default : qtext(saved);
    const int index = if_list.indexOf(value);
    if (index >= 0) {
        box->setCurrentIndex(index);
    } else {
        // A saved name the system does not list is still shown; picking can only give listed ones.
        box->setPlaceholderText(value);
        box->setCurrentIndex(-1);
    }
    return box;
}

QString SettingsDialog::combo_value(const QComboBox* box) {
    return box->currentIndex() >= 0 ? box->currentText() : box->placeholderText();
}

void SettingsDialog::_init_networks_tab() {
    auto* tab = new QWidget(nb);
    auto* v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    padded(v,
           new QLabel(std::string_view(netcfg.dialect().name()) == "windows"
                          ? QStringLiteral("Configure two local networks. Leave blank to use Windows default (no "
                                           "changes to Windows).")
                          : QStringLiteral("Configure two local networks. Leave blank to use the system default (no "
                                           "changes to the system)."),
                      tab),
           8, 10, 8, 6);

    auto profile = [&](const char* title, const std::string& ip, const std::string& mask, const std::string& gw,
                       const std::string& iface, const std::string& ip6, const std::string& gw6, QLineEdit*& e_ip,
                       QLineEdit*& e_mask, QLineEdit*& e_gw, QComboBox*& c_if, QLineEdit*& e_ip6,
                       QLineEdit*& e_gw6) {
        auto* frame = new QGroupBox(QString::fromUtf8(title), tab);
        auto* grid = new QGridLayout(frame);
        grid->setHorizontalSpacing(0);
        grid->setVerticalSpacing(0);
        e_ip = entry(frame, ip, 16);
        e_mask = entry(frame, mask, 16);
        e_gw = entry(frame, gw, 16);
        c_if = _interface_box(iface);
        c_if->setParent(frame);
        grid->addWidget(cell_label("Local IP:", frame), 0, 0);
        grid->addWidget(e_ip, 0, 1, Qt::AlignLeft);
        grid->addWidget(cell_label("Netmask:", frame), 0, 2);
        grid->addWidget(e_mask, 0, 3, Qt::AlignLeft);
        grid->addWidget(cell_label("Gateway:", frame), 0, 4);
        grid->addWidget(e_gw, 0, 5, Qt::AlignLeft);
        grid->addWidget(cell_label("Interface:", frame), 0, 6);
        grid->addWidget(c_if, 0, 7, Qt::AlignLeft);
        // IPv6 on a row of its own: the address with its prefix length (43 characters at most) and
        // the gateway (39).
        e_ip6 = entry(frame, ip6, 30);
        e_ip6->setPlaceholderText(QStringLiteral("2001:db8:1::10/64"));
        e_gw6 = entry(frame, gw6, 26);
        e_gw6->setPlaceholderText(QStringLiteral("fe80::1"));
        grid->addWidget(cell_label("IPv6 address:", frame), 1, 0);
        grid->addWidget(e_ip6, 1, 1, 1, 3, Qt::AlignLeft);
        grid->addWidget(cell_label("IPv6 gateway:", frame), 1, 4);
        grid->addWidget(e_gw6, 1, 5, 1, 3, Qt::AlignLeft);
        padded(v, frame, 8, 6, 8, 6, true);
    };
    const AppSettings& s = settings;
    profile("Voice network", s.voice_local_ip, s.voice_netmask, s.voice_gateway, s.voice_interface,
            s.voice_local_ip6, s.voice_gateway6, var_voice_ip, var_voice_mask, var_voice_gw, var_voice_if,
            var_voice_ip6, var_voice_gw6);
    profile("Internet network", s.internet_local_ip, s.internet_netmask, s.internet_gateway, s.internet_interface,
            s.internet_local_ip6, s.internet_gateway6, var_inet_ip, var_inet_mask, var_inet_gw, var_inet_if,
            var_inet_ip6, var_inet_gw6);

    padded(v,
           new QLabel(QStringLiteral("Tip: on a single NIC, assign two IPs on the same adapter. The app will add host "
                                     "routes per target to split traffic."),
                      tab),
           10, 6, 10, 6);
    v->addStretch(1);
    nb->addTab(tab, QStringLiteral("Networks"));
}

// A tab of one path: its caption, the entry taking all spare width, two buttons and an optional
// note below. Returns the tab's column for further rows.
QVBoxLayout* SettingsDialog::_path_tab(const char* title, const char* caption, QLineEdit*& entry_field,
                                       const std::string& value, const char* first, void (SettingsDialog::*on_first)(),
                                       const char* second, void (SettingsDialog::*on_second)()) {
    auto* tab = new QWidget(nb);
    auto* v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    padded(v, new QLabel(QString::fromUtf8(caption), tab), 8, 10, 8, 4);
    entry_field = new QLineEdit(qtext(value), tab);
    auto* row = padded(v, entry_field, 8, 0, 8, 0, true);
    for (const auto& [text, handler] : {std::pair{first, on_first}, std::pair{second, on_second}}) {
        auto* b = new QPushButton(QString::fromUtf8(text), tab);
        b->setAutoDefault(false);
        row->addSpacing(6);
        row->addWidget(b);
        connect(b, &QPushButton::clicked, this, handler);
    }
    nb->addTab(tab, QString::fromUtf8(title));
    return v;
}

void SettingsDialog::_init_sound_tab() {
    QVBoxLayout* v = _path_tab("Alarm Sound", "Sound file (.wav recommended on Windows):", var_sound,
                               settings.alarm_sound_path, "Browse", &SettingsDialog::_pick_sound, "Test",
                               &SettingsDialog::_test_sound);
    padded(v, new QLabel(QStringLiteral("If empty/unsupported, a fallback beep/bell will play."), v->parentWidget()), 8,
           6, 8, 6);
    v->addStretch(1);
}

void SettingsDialog::_init_csv_tab() {
    QVBoxLayout* v = _path_tab("CSV Log", "CSV log file path:", var_csv, settings.csv_log_path, "Browse",
                               &SettingsDialog::_pick_csv, "Open", &SettingsDialog::_open_csv);
    v->addStretch(1);
}

void SettingsDialog::_init_webhook_tab() {
    auto* tab = new QWidget(nb);
    auto* v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    padded(v, new QLabel(QStringLiteral("Slack/Teams Incoming Webhook URL:"), tab), 8, 10, 8, 4);
    var_webhook = new QLineEdit(qtext(settings.webhook_url), tab);
    padded(v, var_webhook, 8, 0, 8, 0, true);
    padded(v, new QLabel(QStringLiteral("Headers JSON (optional):"), tab), 8, 10, 8, 4);
    txt_headers = new QPlainTextEdit(tab);
    txt_headers->setPlainText(qtext(settings.webhook_headers_json));
    const QFontMetrics fm(txt_headers->font());
    const int frame = txt_headers->frameWidth() * 2 + static_cast<int>(txt_headers->document()->documentMargin() * 2);
    txt_headers->setFixedHeight(fm.lineSpacing() * 4 + frame);
    padded(v, txt_headers, 8, 0, 8, 0, true);
    auto* format_row = new QHBoxLayout;
    format_row->setContentsMargins(8, 10, 8, 0);
    format_row->setSpacing(0);
    format_row->addWidget(new QLabel(QStringLiteral("Message format:"), tab));
    format_row->addSpacing(6);
    var_webhook_format = new QComboBox(tab);
    for (const auto& [key, label] : WEBHOOK_FORMAT_LABELS)
        var_webhook_format->addItem(QString::fromUtf8(label), QString::fromUtf8(key));
    var_webhook_format->setCurrentIndex(
        std::max(0, var_webhook_format->findData(qtext(settings.webhook_format))));
    format_row->addWidget(var_webhook_format);
    format_row->addStretch(1);
    v->addLayout(format_row);
    auto* test = new QPushButton(QStringLiteral("Test Webhook"), tab);
    test->setAutoDefault(false);
    padded(v, test, 8, 8, 8, 8);
    v->addStretch(1);
    connect(test, &QPushButton::clicked, this, &SettingsDialog::_test_webhook);
    nb->addTab(tab, QStringLiteral("Webhook"));
}

void SettingsDialog::_init_advanced_tab() {
    auto* tab = new QWidget(nb);
    auto* v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 10, 8, 4);
    row->setSpacing(0);
    row->addWidget(new QLabel(QStringLiteral("Probe engine:"), tab));
    row->addSpacing(6);
    var_probe_engine = new QComboBox(tab);
    var_probe_engine->addItems({QString::fromUtf8(PROBE_ENGINE_SYSTEM), QString::fromUtf8(PROBE_ENGINE_NATIVE)});
    var_probe_engine->setCurrentText(qtext(settings.probe_engine));
    row->addWidget(var_probe_engine);
    row->addStretch(1);
    v->addLayout(row);
    padded(v,
           new QLabel(QStringLiteral("system starts the ping tool for every probe; native sends ICMP echo itself, at a "
                                     "fraction of the cost (applies at the next Start)."),
                      tab),
           8, 6, 8, 6);
    auto* retrace = new QHBoxLayout;
    retrace->setContentsMargins(8, 10, 8, 4);
    retrace->setSpacing(0);
    retrace->addWidget(new QLabel(QStringLiteral("Re-trace running targets every"), tab));
    retrace->addSpacing(6);
    var_retrace = new QLineEdit(qtext(settings.retrace_interval_s), tab);
    var_retrace->setFixedWidth(var_retrace->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 12);
    retrace->addWidget(var_retrace);
    retrace->addSpacing(6);
    retrace->addWidget(new QLabel(QStringLiteral("s"), tab));
    retrace->addStretch(1);
    v->addLayout(retrace);
    padded(v,
           new QLabel(QStringLiteral("0 never re-traces. A route change moves the hop monitors and is entered in the "
                                     "analysis history."),
                      tab),
           8, 6, 8, 6);
    var_confirm_downstream =
        new QCheckBox(QStringLiteral("Alert on a hop before the destination only when its loss carries on downstream"),
                      tab);
    var_confirm_downstream->setChecked(switch_on(settings.alert_confirm_downstream, false));
    var_confirm_downstream->setToolTip(
        QStringLiteral("Routers answer echo requests from a rate-limited processor: loss at one router that the later "
                       "hops do not show is held back, not alerted (applies at the next Start)."));
    padded(v, var_confirm_downstream, 8, 10, 8, 6);
    var_voice_class = new QCheckBox(QStringLiteral("Probe the voice class"), tab);
    var_voice_class->setChecked(switch_on(settings.voice_class, false));
    var_voice_class->setToolTip(
        QStringLiteral("Beside the echoes, one marked UDP probe per hop to the SIP port each interval: the DSCP each "
                       "hop saw, where the marking was cleared, and the loss only the class sees (native engine, "
                       "Linux; applies at the next Start)."));
    padded(v, var_voice_class, 8, 6, 8, 6);
    var_mark_probes = new QCheckBox(QStringLiteral("Mark probes"), tab);
    var_mark_probes->setChecked(switch_on(settings.mark_probes, false));
    var_mark_probes->setToolTip(QStringLiteral(
        "The hop monitors' echoes carry the DSCP below too; off, they go unmarked (applies at the next Start)."));
    padded(v, var_mark_probes, 8, 6, 8, 6);
    auto* dscp = new QHBoxLayout;
    dscp->setContentsMargins(8, 6, 8, 6);
    dscp->setSpacing(0);
    dscp->addWidget(new QLabel(QStringLiteral("DSCP of the voice class"), tab));
    dscp->addSpacing(6);
    var_probe_dscp = new QLineEdit(qtext(settings.probe_dscp), tab);
    var_probe_dscp->setFixedWidth(var_probe_dscp->fontMetrics().horizontalAdvance(QStringLiteral("AF41")) + 24);
    var_probe_dscp->setToolTip(QStringLiteral("A name (EF, AF41, CS5, ...) or a number from 0 to 63."));
    dscp->addWidget(var_probe_dscp);
    dscp->addStretch(1);
    v->addLayout(dscp);
    var_minimize_to_tray = new QCheckBox(QStringLiteral("Minimise to the tray icon"), tab);
    var_minimize_to_tray->setChecked(switch_on(settings.minimize_to_tray, false));
    var_minimize_to_tray->setToolTip(
        QStringLiteral("The minimised window leaves the taskbar; a click on the tray icon brings it back."));
    padded(v, var_minimize_to_tray, 8, 6, 8, 6);
    var_restore_targets = new QCheckBox(QStringLiteral("Restore targets at start"), tab);
    var_restore_targets->setChecked(switch_on(settings.restore_targets, true));
    var_restore_targets->setToolTip(QStringLiteral(
        "At start the window lists the targets of its last run again and restarts those that were running."));
    padded(v, var_restore_targets, 8, 6, 8, 6);
    var_start_at_login = new QCheckBox(QStringLiteral("Start Corvane when I log in"), tab);
    var_start_at_login->setChecked(switch_on(settings.start_at_login, false));
    var_start_at_login->setToolTip(QStringLiteral("Saving registers the window with the desktop to start at login, "
                                                  "or removes that registration."));
    padded(v, var_start_at_login, 8, 6, 8, 6);
    v->addStretch(1);
    nb->addTab(tab, QStringLiteral("Advanced"));
}

void SettingsDialog::_init_notifications_tab() {
    auto* tab = new QWidget(nb);
    auto* v = new QVBoxLayout(tab);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    var_notify_resolved =
        new QCheckBox(QStringLiteral("Send a message when an alerted problem is over"), tab);
    var_notify_resolved->setChecked(switch_on(settings.notify_resolved, true));
    padded(v, var_notify_resolved, 8, 10, 8, 4);
    var_notify_route = new QCheckBox(QStringLiteral("Send a message when a target's route changes"), tab);
    var_notify_route->setChecked(switch_on(settings.notify_route_change, false));
    padded(v, var_notify_route, 8, 4, 8, 4);
    auto* reminder = new QHBoxLayout;
    reminder->setContentsMargins(8, 4, 8, 4);
    reminder->setSpacing(0);
    reminder->addWidget(new QLabel(QStringLiteral("Remind every (minutes, 0 = never):"), tab));
    reminder->addSpacing(6);
    var_reminder_min = new QLineEdit(qtext(settings.notify_reminder_min), tab);
    var_reminder_min->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), var_reminder_min));
    var_reminder_min->setMaximumWidth(80);
    reminder->addWidget(var_reminder_min);
    reminder->addStretch(1);
    v->addLayout(reminder);

    // Alerts beside loss: each target takes these limits when it starts; an empty entry is off.
    auto* limits = new QGroupBox(QStringLiteral("Alerts at the alert hop (taken at Start)"), tab);
    auto* lg = new QGridLayout(limits);
    auto limit_entry = [&](int row, const char* label, const std::string& value) {
        auto* e = new QLineEdit(qtext(value), limits);
        e->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral("[0-9]{0,9}(\\.[0-9]{0,2})?")), e));
        e->setPlaceholderText(QStringLiteral("off"));
        e->setMaximumWidth(80);
        lg->addWidget(new QLabel(QString::fromUtf8(label), limits), row, 0, Qt::AlignRight);
        lg->addWidget(e, row, 1, Qt::AlignLeft);
        return e;
    };
    var_alert_p95 = limit_entry(0, "p95 > (ms):", settings.alert_p95_ms);
    var_alert_jitter = limit_entry(1, "Jitter > (ms):", settings.alert_jitter_ms);
    var_alert_mos = limit_entry(2, "MOS <:", settings.alert_mos);
    lg->setColumnStretch(2, 1);
    padded(v, limits, 8, 6, 8, 0, true);

    auto* frame = new QGroupBox(QStringLiteral("E-mail"), tab);
    auto* grid = new QGridLayout(frame);
    int row = 0;
    auto field = [&](const char* label, QWidget* w) {
        grid->addWidget(new QLabel(QString::fromUtf8(label), frame), row, 0, Qt::AlignRight);
        grid->addWidget(w, row++, 1);
    };
    var_smtp_server = new QLineEdit(qtext(settings.smtp_server), frame);
    field("SMTP server:", var_smtp_server);
    var_smtp_port = new QLineEdit(qtext(settings.smtp_port), frame);
    var_smtp_port->setPlaceholderText(QStringLiteral("587, 465 for TLS"));
    var_smtp_port->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), var_smtp_port));
    field("Port:", var_smtp_port);
    var_smtp_security = new QComboBox(frame);
    for (const auto& [key, label] : SMTP_SECURITY_LABELS)
        var_smtp_security->addItem(QString::fromUtf8(label), QString::fromUtf8(key));
    var_smtp_security->setCurrentIndex(
        std::max(0, var_smtp_security->findData(qtext(settings.smtp_security))));
    field("Security:", var_smtp_security);
    var_smtp_user = new QLineEdit(qtext(settings.smtp_user), frame);
    field("User:", var_smtp_user);
    var_smtp_password = new QLineEdit(qtext(settings.smtp_password), frame);
    var_smtp_password->setEchoMode(QLineEdit::Password);
    field("Password:", var_smtp_password);
    var_mail_from = new QLineEdit(qtext(settings.mail_from), frame);
    field("From:", var_mail_from);
    var_mail_to = new QLineEdit(qtext(settings.mail_to), frame);
    var_mail_to->setPlaceholderText(QStringLiteral("one or more addresses, separated by commas"));
    field("To:", var_mail_to);
    auto* test = new QPushButton(QStringLiteral("Test E-mail"), frame);
    test->setAutoDefault(false);
    grid->addWidget(test, row, 0, 1, 2, Qt::AlignLeft);
    connect(test, &QPushButton::clicked, this, &SettingsDialog::_test_email);
    padded(v, frame, 8, 6, 8, 6, true);
    v->addStretch(1);
    nb->addTab(tab, QStringLiteral("Notifications"));
}

AppSettings SettingsDialog::_mail_fields() const {
    auto trimmed = [](const QLineEdit* e) { return text_of(e->text().trimmed()); };
    AppSettings s;
    s.smtp_server = trimmed(var_smtp_server);
    s.smtp_port = trimmed(var_smtp_port);
    s.smtp_security = text_of(var_smtp_security->currentData().toString());
    s.smtp_user = trimmed(var_smtp_user);
    s.smtp_password = text_of(var_smtp_password->text());
    s.mail_from = trimmed(var_mail_from);
    s.mail_to = trimmed(var_mail_to);
    return s;
}

void SettingsDialog::_test_email() {
    const MailSettings mail = mail_settings_of(_mail_fields());
    if (!mail.usable()) {
        _box(BoxKind::Warning, QStringLiteral("E-mail"),
             QStringLiteral("Set a server, a sender and a recipient first."));
        return;
    }
    NotifyMessage test;
    test.kind = NotifyKind::test;
    test.line = MAIL_TEST_MESSAGE;
    test.time = epoch_seconds(system_wall_clock().now());
    if (const auto failed = services_.send_mail(mail, test))
        _box(BoxKind::Error, QStringLiteral("E-mail"), qtext(*failed));
    else
        _box(BoxKind::Information, QStringLiteral("E-mail"),
             QStringLiteral("Sent to %1.")
                 .arg(qtext(mail.to.size() == 1 ? mail.to[0]
                                                : std::to_string(mail.to.size()) + " recipients")));
}

bool SettingsDialog::_box(BoxKind kind, const QString& title, const QString& text) {
    return services_.message_box(this, kind, title, text);
}

std::string SettingsDialog::_config_path() const {
    return services_.config_path.empty() ? CONFIG_PATH() : services_.config_path;
}

void SettingsDialog::_pick_sound() {
    const QString path = services_.pick_sound_file(this);
    if (!path.isEmpty())
        var_sound->setText(path);
}

void SettingsDialog::_test_sound() {
    if (!play_sound_check(text_of(var_sound->text().trimmed())))
        safe_beep_once();
}

void SettingsDialog::_pick_csv() {
    const QString path = services_.pick_csv_file(this, proposed_csv_name(var_csv->text()));
    if (!path.isEmpty())
        var_csv->setText(path);
}

void SettingsDialog::_open_csv() {
    const std::string path = text_of(var_csv->text().trimmed());
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(std::filesystem::u8path(path), ec)) {
        _box(BoxKind::Information, QStringLiteral("CSV"), QStringLiteral("CSV file not found yet."));
        return;
    }
    if (const auto error = open_with_default_app(path))
        _box(BoxKind::Error, QStringLiteral("CSV"), QStringLiteral("Failed to open: ") + qtext(*error));
}

void SettingsDialog::_test_webhook() {
    const std::string url = text_of(var_webhook->text().trimmed());
    if (url.empty()) {
        _box(BoxKind::Warning, QStringLiteral("Webhook"), QStringLiteral("Set a URL first."));
        return;
    }
    const HeaderMembers headers = webhook_test_headers(text_of(txt_headers->toPlainText().trimmed()));
    if (headers.error) {
        _box(BoxKind::Error, QStringLiteral("Headers"), QStringLiteral("Invalid headers JSON: ") + qtext(*headers.error));
        return;
    }
    NotifyMessage test;
    test.kind = NotifyKind::test;
    test.line = WEBHOOK_TEST_MESSAGE;
    test.time = epoch_seconds(system_wall_clock().now());
    const WebhookFormat format =
        webhook_format_or_slack(text_of(var_webhook_format->currentData().toString()));
    const HttpPostResult result = http_post(url, headers.headers, notify_body(format, test));
    if (result.error)
        _box(BoxKind::Error, QStringLiteral("Webhook"), QStringLiteral("Failed: ") + qtext(*result.error));
    else
        _box(BoxKind::Information, QStringLiteral("Webhook"), QStringLiteral("HTTP %1 OK").arg(result.status));
}

void SettingsDialog::_save_settings_from_widgets() {
    auto trimmed = [](const QLineEdit* e) { return text_of(e->text().trimmed()); };
    auto or_default = [](std::string v, const std::string& fallback) { return v.empty() ? fallback : v; };
    AppSettings& s = settings;
    s.voice_local_ip = trimmed(var_voice_ip);
    s.voice_netmask = or_default(trimmed(var_voice_mask), "255.255.255.0");
    s.voice_gateway = trimmed(var_voice_gw);
    s.voice_interface = text_of(combo_value(var_voice_if).trimmed());
    s.internet_local_ip = trimmed(var_inet_ip);
    s.internet_netmask = or_default(trimmed(var_inet_mask), "255.255.255.0");
    s.internet_gateway = trimmed(var_inet_gw);
    s.internet_interface = text_of(combo_value(var_inet_if).trimmed());
    s.voice_local_ip6 = trimmed(var_voice_ip6);
    s.voice_gateway6 = trimmed(var_voice_gw6);
    s.internet_local_ip6 = trimmed(var_inet_ip6);
    s.internet_gateway6 = trimmed(var_inet_gw6);
    s.alarm_sound_path = trimmed(var_sound);
    s.csv_log_path = or_default(trimmed(var_csv), DEFAULT_CSV());
    s.webhook_url = trimmed(var_webhook);
    s.webhook_headers_json =
        or_default(text_of(txt_headers->toPlainText().trimmed()), R"({"Content-Type":"application/json"})");
    // Left as shown, an engine nobody named stays unnamed; a pick, even of "system", is kept.
    if (const std::string engine = text_of(var_probe_engine->currentText()); engine != s.probe_engine) {
        s.probe_engine = engine;
        s.probe_engine_named = true;
    }
    // Anything but a whole number of seconds means no re-traces.
    const auto retrace = retrace_seconds(text_of(var_retrace->text().trimmed()));
    s.retrace_interval_s = retrace ? std::to_string(*retrace) : RETRACE_INTERVAL_DEFAULT;
    s.webhook_format = text_of(var_webhook_format->currentData().toString());
    s.notify_resolved = switch_text(var_notify_resolved->isChecked());
    s.notify_route_change = switch_text(var_notify_route->isChecked());
    s.notify_reminder_min = trimmed(var_reminder_min);
    if (s.notify_reminder_min.empty())
        s.notify_reminder_min = "0";
    // A limit the entry let through half typed (".") is no limit.
    for (auto [entry, field] :
         {std::pair{var_alert_p95, &s.alert_p95_ms}, std::pair{var_alert_jitter, &s.alert_jitter_ms}}) {
        *field = trimmed(entry);
        if (!alert_limit_ms(*field))
            field->clear();
    }
    s.alert_mos = trimmed(var_alert_mos);
    if (!alert_limit_mos(s.alert_mos))
        s.alert_mos.clear();
    const AppSettings mail = _mail_fields();
    s.smtp_server = mail.smtp_server;
    s.smtp_port = mail.smtp_port;
    s.smtp_security = mail.smtp_security;
    s.smtp_user = mail.smtp_user;
    s.smtp_password = mail.smtp_password;
    s.mail_from = mail.mail_from;
    s.mail_to = mail.mail_to;
    s.alert_confirm_downstream = switch_text(var_confirm_downstream->isChecked());
    s.voice_class = switch_text(var_voice_class->isChecked());
    s.mark_probes = switch_text(var_mark_probes->isChecked());
    // A DSCP that names none keeps the one before.
    if (const std::string d = trimmed(var_probe_dscp); parse_dscp(d))
        s.probe_dscp = d;
    s.minimize_to_tray = switch_text(var_minimize_to_tray->isChecked());
    s.restore_targets = switch_text(var_restore_targets->isChecked());
    s.start_at_login = switch_text(var_start_at_login->isChecked());
    if (services_.record_changed)
        services_.record_changed();
}

bool SettingsDialog::_ipv6_fields_ok() {
    auto trimmed = [](const QLineEdit* e) { return text_of(e->text().trimmed()); };
    for (const auto& [label, ip6, gw6, iface] :
         {std::tuple{"Voice", var_voice_ip6, var_voice_gw6, var_voice_if},
          std::tuple{"Internet", var_inet_ip6, var_inet_gw6, var_inet_if}}) {
        if (const auto error = ipv6_profile_error(label, trimmed(ip6), trimmed(gw6),
                                                  text_of(combo_value(iface).trimmed()))) {
            _box(BoxKind::Error, QStringLiteral("Networks"), qtext(*error));
            return false;
        }
    }
    return true;
}

void SettingsDialog::_save() {
    if (!_ipv6_fields_ok())
        return;
    // The registration follows the box when it changed, and is renewed while it is on (the
    // program may have moved since).
    const bool was_on = switch_on(settings.start_at_login, false);
    _save_settings_from_widgets();
    const bool on = switch_on(settings.start_at_login, false);
    if (on || was_on) {
        if (const auto error = services_.start_at_login(on)) {
            _box(BoxKind::Error, QString::fromUtf8(APP_NAME),
                 QStringLiteral("Start at login could not be %1: %2")
                     .arg(on ? QStringLiteral("set up") : QStringLiteral("removed"), qtext(*error)));
            settings.start_at_login = switch_text(was_on);
            var_start_at_login->setChecked(was_on);
            if (services_.record_changed)
                services_.record_changed();
        }
    }
    if (const auto error = save_settings(settings, _config_path(), services_.save_note))
        _box(BoxKind::Error, QString::fromUtf8(APP_NAME), qtext(save_failed_text(*error)));
    accept();
}

void SettingsDialog::_apply_networks_click() {
    if (!_ipv6_fields_ok())
        return;
    _save_settings_from_widgets();
    if (services_.is_admin()) {
        _apply_networks_now();
        return;
    }
    if (!_box(BoxKind::Question, QString::fromUtf8(ADMIN_REQUIRED_TITLE), QString::fromUtf8(ADMIN_REQUIRED_QUESTION)))
        return;
    if (const auto error = save_settings(settings, _config_path(), services_.save_note))
        _box(BoxKind::Error, QString::fromUtf8(APP_NAME), qtext(save_failed_text(*error)));
    const std::string error = services_.elevate({AUTO_APPLY_NET_ARG});
    _box(BoxKind::Error, QString::fromUtf8(ADMIN_REQUIRED_TITLE), qtext(elevate_failed_text(error)));
}

void SettingsDialog::_apply_networks_now() {
    const ApplyOutcome outcome = apply_networks(netcfg, settings);
    _box(outcome.failed ? BoxKind::Error : BoxKind::Information, qtext(outcome.title), qtext(outcome.text));
}

void run_settings_dialog(QWidget* parent, AppSettings& settings, const WinNetConfigurator& netcfg,
                         SettingsServices services) {
    SettingsDialog dialog(parent, settings, netcfg, std::move(services));
    dialog.exec();
}

bool run_startup_settings(QWidget* parent, AppSettings& settings, const WinNetConfigurator& netcfg,
                          bool auto_apply_net, SettingsServices services) {
    std::function<bool()> has_admin = services.is_admin;
    if (!has_admin)
        has_admin = [] { return corvane::is_admin(); };
    if (!opens_settings_at_startup(auto_apply_net, has_admin))
        return false;
    // The dialog opens over a window that is on the screen (an elevated program whose only
    // window is a dialog has no task-bar entry on Windows).
    if (parent)
        parent->window()->show();
    run_settings_dialog(parent, settings, netcfg, std::move(services));
    return true;
}

} // namespace corvane
