#include "ui/alarm.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {

AlarmController::AlarmController(QWidget* owner, std::function<void(const QString&)> set_status, SoundOutput sound)
    : QObject(owner), owner_(owner), set_status_(std::move(set_status)), sounds_(std::move(sound)) {}

void AlarmController::start_alarm(const QString& msg) {
    if (alarm_active) {
        _show_alarm_popup(msg);
        return;
    }
    alarm_active = true;
    // A fresh event per alarm: the previous sound thread keeps its own, already set, so it ends
    // even when this alarm starts before it has noticed; the new thread waits for it.
    alarm_stop_event = std::make_shared<StopEvent>();
    sounds_.start(alarm_sound_path, alarm_stop_event);
    _show_alarm_popup(msg);
}

void AlarmController::stop_alarm() {
    if (!alarm_active)
        return;
    alarm_stop_event->set();
    alarm_active = false;
    if (alarm_popup) {
        // Hiding ends the popup's application-wide modality; it is deleted once its button's
        // click has returned.
        QWidget* popup = alarm_popup;
        alarm_popup = nullptr;
        popup->hide();
        popup->deleteLater();
    }
    if (set_status_)
        set_status_(QString::fromUtf8(ALARM_ACKNOWLEDGED));
}

QLabel* AlarmController::popup_message() const {
    return alarm_popup ? alarm_popup->findChild<QLabel*>(QStringLiteral("alarm_message")) : nullptr;
}

void AlarmController::_show_alarm_popup(const QString& msg) {
    if (QLabel* label = popup_message()) {
        label->setText(msg);
        return;
    }
    auto* popup = new QWidget(owner_, Qt::Window | Qt::WindowStaysOnTopHint);
    // Closing through the frame destroys the popup but leaves the alarm active.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setWindowTitle(QString::fromUtf8(ALARM_TITLE));
    popup->resize(580, 260);
    popup->setWindowModality(Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(12, 16, 12, 0);
    layout->setSpacing(0);

    auto* message = new QLabel(msg, popup);
    message->setObjectName(QStringLiteral("alarm_message"));
    message->setWordWrap(true);
    message->setFixedWidth(540);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setFont(QFont(QStringLiteral("Segoe UI"), 10));
    message->setTextFormat(Qt::PlainText);
    layout->addWidget(message, 0, Qt::AlignLeft);
    layout->addSpacing(16 + 8);

    auto* button = new QPushButton(QString::fromUtf8(ALARM_BUTTON), popup);
    button->setObjectName(QStringLiteral("alarm_ack"));
    connect(button, &QPushButton::clicked, this, &AlarmController::stop_alarm);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    layout->addSpacing(8);

    auto* note = new QLabel(QString::fromUtf8(ALARM_NOTE), popup);
    note->setObjectName(QStringLiteral("alarm_note"));
    note->setStyleSheet(QStringLiteral("color: #888;"));
    layout->addWidget(note, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    alarm_popup = popup;
    popup->show();
    popup->raise();
    popup->activateWindow();
}

} // namespace corvane
