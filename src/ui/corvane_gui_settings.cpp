// The window's settings dialog, About box and Quit, behind the menu and the top bar.
#include "ui/corvane_gui.h"

#include "ui/app_menu.h"
#include "ui/panes/target_bar.h"

namespace corvane {

SettingsServices CorvaneGui::_settings_services(const AppSettings& record) {
    SettingsServices services = options_.settings_services;
    // Boxes go through the window's function as it is when the box is shown.
    services.message_box = [this](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
        return message_box ? message_box(parent, kind, title, text) : false;
    };
    services.is_admin = options_.is_admin;
    // The network fields take effect as soon as the dialog stores them: a discovery started while
    // the dialog is open already reads them.
    services.record_changed = [this, &record] { session_->set_settings(record); };
    services.save_note = [this](const std::string& line) { set_status_text(line); };
    return services;
}

void CorvaneGui::open_settings() {
    AppSettings record = session_->settings_copy();
    run_settings_dialog(this, record, session_->netcfg(), _settings_services(record));
    // However the dialog was closed, the window takes over what the record now holds.
    session_->set_settings(record, MonitorSession::SettingsScope::record_and_copy);
    _refresh_settings_labels();
}

void CorvaneGui::_refresh_settings_labels() {
    const AppSettings copy = session_->working_settings();
    target_bar->show_paths(copy.csv_log_path, copy.alarm_sound_path);
}

void CorvaneGui::_startup_settings_dialog(bool auto_apply_net) {
    AppSettings record = session_->settings_copy();
    SettingsServices services = _settings_services(record);
    if (!run_startup_settings(this, record, session_->netcfg(), auto_apply_net, std::move(services)))
        return;
    // The record is taken over; the window's copies (log, sound, webhook) and the grey labels keep
    // their values until the settings are next opened from the menu or the top bar.
    session_->set_settings(record);
}

void CorvaneGui::show_about() {
    ::corvane::show_about(
        this,
        [this](QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
            return message_box ? message_box(parent, kind, title, text) : false;
        },
        *options_.deps.clock);
}

void CorvaneGui::quit_program() {
    if (options_.end_program)
        options_.end_program();
}

} // namespace corvane
