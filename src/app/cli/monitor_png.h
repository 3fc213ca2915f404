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

// Writes the seconds [from, to) to `path` as a PNG (with `all_hops`, every hop of each target in
// rows, as the window's "All hops" view); the reason when it could not.
std::optional<std::string> write_monitor_png(const MonitorSession& session, const std::string& path,
                                             std::int64_t from, std::int64_t to, bool all_hops = false);

// Called before a command that draws a PNG (monitor --png), with the command's name and
// arguments. A corvane-cli with the renderer returns none. One without it runs
// `corvane-cli-png COMMAND ARGS...` in its place and returns only when it cannot, with the reason.
std::optional<std::string> hand_png_to_renderer(const std::string& command,
                                                const std::vector<std::string>& args);

} // namespace corvane::cli
