// The tray icon: a dot in the colour of the worst target's status, a tooltip naming the targets in
// trouble, and a notification for each alert besides the alarm. Nothing when the desktop has no
// system tray.
//
// Threads: UI thread only.
#pragma once

#include "core/analysis/target_summary.h"

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QString>

#include <vector>

class QSystemTrayIcon;
class QWidget;

namespace corvane {

// A strong colour for `level`, which the pastel cell colours are too pale to be at icon size.
QColor status_dot_color(Level level);
// A round icon filled with status_dot_color(level), alike when selected.
QIcon status_icon(Level level);

// "Corvane: none of 2 targets in trouble." or "Corvane: 1 of 2 targets in trouble:" and one line
// per target in trouble (degraded or worse).
QString tray_summary(const std::vector<TargetSummary>& targets);

// The worst status among the targets; none without targets.
Level worst_status(const std::vector<TargetSummary>& targets);

class StatusTray : public QObject {
    Q_OBJECT

public:
    // `window` is shown and raised when the icon is clicked.
    explicit StatusTray(QWidget* window);

    bool available() const { return icon_ != nullptr; }
    void update(const std::vector<TargetSummary>& targets);
    void notify_alert(const QString& line);
    // What a click on the icon does: the window shown (also from the tray), raised and activated.
    void restore_window();

    Level level() const { return level_; }
    QString tooltip() const { return tooltip_; }

private:
    QWidget* window_;
    QSystemTrayIcon* icon_ = nullptr;
    Level level_ = Level::none;
    QString tooltip_;
};

} // namespace corvane
