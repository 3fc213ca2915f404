#include "ui/app_menu.h"

#include "core/settings/paths.h"
#include "ui/app_info.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace corvane {

const char* const COMPANY_NAME = CORVANE_COMPANY_NAME;
const char* const SUPPORT_EMAIL = CORVANE_SUPPORT_EMAIL;
const char* const WEBSITE = CORVANE_WEBSITE;
const char* const WHATSAPP = CORVANE_WHATSAPP;

void build_app_menus(QMenuBar* bar, const AppMenuActions& actions) {
    auto add = [](QMenu* menu, const char* text, const std::function<void()>& fn) {
        QAction* a = menu->addAction(QString::fromUtf8(text));
        QObject::connect(a, &QAction::triggered, menu, [fn] {
            if (fn)
                fn();
        });
        return a;
    };
    QMenu* app = bar->addMenu(QStringLiteral("App"));
    app->setTearOffEnabled(false);
    add(app, "Settings\u2026", actions.open_settings);
    app->addSeparator();
    // Ctrl+Q on every system (the platform's standard Quit key is empty on Windows).
    add(app, "Quit", actions.quit)->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* help = bar->addMenu(QStringLiteral("Help"));
    help->setTearOffEnabled(false);
    add(help, "Test Alarm", actions.test_alarm);
    add(help, "About", actions.show_about);
}

QString about_text(const WallClock& clock) {
    const int year = local_tm(clock.now()).tm_year + 1900;
    const std::string text = std::string(APP_NAME) + " v" + APP_VERSION + "\n" +
                             "Publisher: " + COMPANY_NAME + "\n" +
                             "\n" +
                             "Support: " + SUPPORT_EMAIL + "\n" +
                             "Website: " + WEBSITE + "\n" +
                             "WhatsApp: " + WHATSAPP + "\n" +
                             "\n" +
                             "Config file:\n" +
                             CONFIG_PATH() + "\n" +
                             "\n" +
                             "\u00a9 " + std::to_string(year) + " " + COMPANY_NAME + "\n";
    return QString::fromStdString(text);
}

void show_about(QWidget* parent, const BoxFunction& box, const WallClock& clock) {
    (box ? box : BoxFunction(show_message_box))(parent, BoxKind::Information, QStringLiteral("About"),
                                                 about_text(clock));
}

} // namespace corvane
