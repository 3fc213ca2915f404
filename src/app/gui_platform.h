// Defaults for Qt's platform layer that the window needs on this system, set before the
// QApplication exists; what the user sets in the environment wins.
#pragma once

namespace corvane {

void set_gui_platform_defaults();

} // namespace corvane
