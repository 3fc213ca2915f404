#include "ui/panes/status_tray.h"

#include "ui/panes/targets_overview.h"

#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>

namespace corvane {

namespace {
QString q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

QColor status_dot_color(Level level) {
    switch (level) {
    case Level::good:
        return {40, 170, 60};
    case Level::warn:
        return {235, 160, 0};
    case Level::bad:
        return {215, 40, 40};
    case Level::none:
        break;
    }
    return {160, 160, 160};
}

QIcon status_icon(Level level) {
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(60, 60, 60), 2));
        p.setBrush(status_dot_color(level));
        p.drawEllipse(QRectF(3, 3, 26, 26));
    }
    QIcon icon(pm);
    // The same dot on a selected row, which a style would otherwise tint towards the highlight.
    icon.addPixmap(pm, QIcon::Selected);
    return icon;
}

Level worst_status(const std::vector<TargetSummary>& targets) {
    Level worst = Level::none;
    for (const auto& t : targets)
        worst = std::max(worst, t.status);
    return worst;
}

QString tray_summary(const std::vector<TargetSummary>& targets) {
    std::vector<const TargetSummary*> trouble;
    for (const auto& t : targets)
        if (t.status == Level::bad || t.status == Level::warn)
            trouble.push_back(&t);
    const QString total = QString::number(static_cast<qsizetype>(targets.size()));
    if (trouble.empty()) {
        if (targets.empty())
            return QStringLiteral("Corvane: no targets.");
        return targets.size() == 1 ? QStringLiteral("Corvane: the one target is not in trouble.")
                                   : QStringLiteral("Corvane: none of %1 targets in trouble.").arg(total);
    }
    QString text = targets.size() == 1 ? QStringLiteral("Corvane: the one target is in trouble:")
                                       : QStringLiteral("Corvane: %1 of %2 targets in trouble:")
                                             .arg(static_cast<qsizetype>(trouble.size()))
                                             .arg(total);
    for (const TargetSummary* t : trouble) {
        text += "\n" + q(t->key) + ": " + q(t->status_text);
        if (!t->loss.empty())
            text += ", loss " + q(t->loss) + "%";
        if (!t->mos.empty())
            text += ", MOS " + q(t->mos);
    }
    return text;
}

StatusTray::StatusTray(QWidget* window) : QObject(window), window_(window) {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    icon_ = new QSystemTrayIcon(status_icon(Level::none), this);
    icon_->setToolTip(tray_summary({}));
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason) { restore_window(); });
    icon_->show();
}

void StatusTray::update(const std::vector<TargetSummary>& targets) {
    const Level level = worst_status(targets);
    const QString tip = tray_summary(targets);
    if (icon_ && level != level_)
        icon_->setIcon(status_icon(level));
    if (icon_ && tip != tooltip_)
        icon_->setToolTip(tip);
    level_ = level;
    tooltip_ = tip;
}

void StatusTray::restore_window() {
    // Back as it was before it was minimised: a maximised window stays maximised.
    const Qt::WindowStates was = window_->windowState() & ~Qt::WindowMinimized;
    if (was & Qt::WindowFullScreen)
        window_->showFullScreen();
    else if (was & Qt::WindowMaximized)
        window_->showMaximized();
    else
        window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void StatusTray::notify_alert(const QString& line) {
    if (icon_)
        icon_->showMessage(QStringLiteral("Corvane alert"), line, QSystemTrayIcon::Warning, 10000);
}

} // namespace corvane
