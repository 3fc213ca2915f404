#include "monitor_png.h"

namespace corvane::cli {

namespace {
const char* const NO_RENDERER = "this corvane-cli was built without the timeline renderer (Qt)";
}

std::optional<std::string> hand_png_to_renderer(const std::string&, const std::vector<std::string>&) {
    return NO_RENDERER;
}

std::optional<std::string> write_monitor_png(const MonitorSession&, const std::string&, std::int64_t,
                                             std::int64_t, bool) {
    return NO_RENDERER;
}

} // namespace corvane::cli
