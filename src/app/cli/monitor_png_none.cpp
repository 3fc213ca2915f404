#include "monitor_png.h"

namespace corvane::cli {

std::optional<std::string> write_monitor_png(const MonitorSession&, const std::string&, std::int64_t,
                                             std::int64_t) {
    return "this corvane-cli was built without the timeline renderer (Qt)";
}

} // namespace corvane::cli
