// The picture that `corvane-cli monitor --png FILE` writes when the monitor ends: the timeline of
// every target's alert hop, stacked, drawn offscreen by the window's renderer (no display needed).
// One implementation per build: monitor_png_qt.cpp with the renderer, monitor_png_none.cpp without,
// monitor_png_exec_posix.cpp handing the command to the corvane-cli-png beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
class MonitorSession;
}

namespace corvane::cli {

// Writes the seconds [from, to) to `path` as a PNG; the reason when it could not.
std::optional<std::string> write_monitor_png(const MonitorSession& session, const std::string& path,
                                             std::int64_t from, std::int64_t to);

// Called before the run when --png is given, with monitor's arguments. A corvane-cli with the
// renderer returns none. One without it runs `corvane-cli-png monitor ARGS...` in its place and
// returns only when it cannot, with the reason.
std::optional<std::string> hand_png_to_renderer(const std::vector<std::string>& monitor_args);

} // namespace corvane::cli
