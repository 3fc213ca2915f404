// Opening a file with the desktop's default application, without waiting for it. One
// implementation per platform: open_file_win.cpp (the shell's default action), open_file_posix.cpp
// (xdg-open, or open on macOS). Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// None once the viewer has been started; otherwise the failure's description.
std::optional<std::string> open_with_default_app(const std::string& path);

} // namespace corvane
