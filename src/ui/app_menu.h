// The menu bar's "App" and "Help" menus and the About box text. UI thread only.
#pragma once

#include "core/platform/clock.h"
#include "ui/dialog_boxes.h"

#include <QString>

#include <functional>

class QMenuBar;
class QWidget;

namespace corvane {

// Publisher details, fixed at build time (CMake cache variables CORVANE_PUBLISHER,
// CORVANE_SUPPORT_EMAIL, CORVANE_WEBSITE, CORVANE_WHATSAPP).
extern const char* const COMPANY_NAME;
extern const char* const SUPPORT_EMAIL;
extern const char* const WEBSITE;
extern const char* const WHATSAPP;

inline constexpr const char* TEST_ALARM_MESSAGE = "Test alarm \u2014 acknowledge to stop.";

struct AppMenuActions {
    std::function<void()> open_settings; // "Settings…"
    std::function<void()> quit;          // "Quit"
    std::function<void()> test_alarm;    // "Test Alarm"
    std::function<void()> show_about;    // "About"
};

// Adds "App" (Settings…, separator, Quit with Ctrl+Q) and "Help" (Test Alarm, About) to `bar`;
// neither menu can be torn off.
void build_app_menus(QMenuBar* bar, const AppMenuActions& actions);

// The About box's text, eleven lines each ended by a line break; the last is
// "© {year} {COMPANY_NAME}" with the local year of `clock` now.
QString about_text(const WallClock& clock = system_wall_clock());

// The information box "About" with that text.
void show_about(QWidget* parent, const BoxFunction& box = show_message_box,
                const WallClock& clock = system_wall_clock());

} // namespace corvane
