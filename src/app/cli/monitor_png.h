// The picture that `corvane-cli monitor --png FILE` writes when the monitor ends: the timeline of
// every target's alert hop, stacked, drawn offscreen by the window's renderer (no display needed).
// One implementation per build: monitor_png_qt.cpp with the renderer, monitor_png_none.cpp without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {
class MonitorSession;
}

namespace corvane::cli {

// Writes the seconds [from, to) to `path` as a PNG; the reason when it could not.
std::optional<std::string> write_monitor_png(const MonitorSession& session, const std::string& path,
                                             std::int64_t from, std::int64_t to);

} // namespace corvane::cli
