// Text through DirectWrite, the font engine of current Windows (and Qt's own default from 6.8
// on). Qt 6.4's default GDI engine draws the text of line edits and spin boxes invisibly under
// Wine (labels and buttons stay readable), so every number entry of the window looked empty; with
// DirectWrite, or FreeType, the same entries show their text.
#include "app/gui_platform.h"

#include <QByteArray>
#include <QtGlobal>

namespace corvane {

void set_gui_platform_defaults() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("windows:fontengine=directwrite"));
}

} // namespace corvane
