#include "ui/alarm.h"

#include "ui/ui_post.h"

#include <QCloseEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvane {
namespace {

// The popup: closing it through its frame (or with Escape) acknowledges, as its button does, so
// there is never a sounding alarm without a popup to stop it.
class AlarmPopup : public QWidget {
public:
    AlarmPopup(QWidget* parent, std::function<void()> acknowledge)
        : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), acknowledge_(std::move(acknowledge)) {}

protected:
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        acknowledge_();
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) {
            acknowledge_();
            return;
        }
        QWidget::keyPressEvent(e);
    }

private:
    std::function<void()> acknowledge_;
};

} // namespace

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
    // Said once per alarm, from the sound thread, and only while this alarm is still sounding.
    auto no_device = [self = QPointer<AlarmController>(this), event = std::weak_ptr<StopEvent>(alarm_stop_event)] {
        post_to_ui(self, [self, event] {
            const auto mine = event.lock();
            if (mine && !mine->is_set() && self->alarm_stop_event == mine && self->set_status_)
                self->set_status_(QString::fromUtf8(ALARM_NO_DEVICE));
        });
    };
    sounds_.start(alarm_sound_path, alarm_stop_event, no_device);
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
    auto* popup = new AlarmPopup(owner_, [this] { stop_alarm(); });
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
