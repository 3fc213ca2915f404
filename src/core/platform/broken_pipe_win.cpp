#include "core/platform/broken_pipe.h"

namespace corvane {

void ignore_broken_pipes() {}

} // namespace corvane
