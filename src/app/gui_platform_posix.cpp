#include "app/gui_platform.h"

namespace corvane {

// Qt's own choices are right here.
void set_gui_platform_defaults() {}

} // namespace corvane
