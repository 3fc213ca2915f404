// The alarm: a popup above all windows that takes the application's input until it is
// acknowledged, and a sound that repeats until then. At most one alarm at a time; a new message
// while it is active only replaces the popup's text. UI thread only; the sound runs on its own
// detached thread (core/notify/alarm_sound.h), which shares nothing with this object but its
// stop event.
#pragma once

#include "core/notify/alarm_sound.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;

namespace corvane {

inline constexpr const char* ALARM_TITLE = "\u26a0\ufe0f Network Alert";
inline constexpr const char* ALARM_BUTTON = "Acknowledge / Stop Alarm";
inline constexpr const char* ALARM_NOTE = "(Alarm will continue until you acknowledge.)";
inline constexpr const char* ALARM_ACKNOWLEDGED = "Alarm acknowledged. Monitoring continues.";
inline constexpr const char* ALARM_NO_DEVICE = "No usable sound device for the alarm; the popup stays until acknowledged.";

class AlarmController : public QObject {
    Q_OBJECT

public:
    // `owner` is the main window (the popup's parent); `set_status` shows a status-bar line.
    AlarmController(QWidget* owner, std::function<void(const QString&)> set_status,
                    SoundOutput sound = system_sound_output());

    bool alarm_active = false;
    QPointer<QWidget> alarm_popup;                     // null when no popup is shown
    std::shared_ptr<StopEvent> alarm_stop_event;       // the active alarm's; a new one per alarm
    std::string alarm_sound_path;                      // empty: the beep pattern

    void start_alarm(const QString& msg);
    void stop_alarm();
    void _show_alarm_popup(const QString& msg);

    // The popup's message label, or null without a popup.
    QLabel* popup_message() const;
    // Whether every sound thread has ended, waiting up to `limit` (for tests and orderly ends).
    bool wait_sound_idle(std::chrono::milliseconds limit) const { return sounds_.wait_idle(limit); }

private:
    QWidget* owner_;
    std::function<void(const QString&)> set_status_;
    AlarmSoundThreads sounds_;
};

} // namespace corvane
