// Starting the window when the user logs in. One implementation per platform:
// login_start_win.cpp (the value "Corvane" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run)
// and login_start_posix.cpp (the XDG autostart entry $XDG_CONFIG_HOME/autostart/corvane.desktop,
// ~/.config when XDG_CONFIG_HOME is unset). Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace corvane {

// Registers `program` (the window's executable, an absolute path in UTF-8) to start when the user
// logs in, replacing an earlier registration, or with `on` false removes it (removing what is not
// there succeeds). None on success, otherwise why it failed.
std::optional<std::string> set_start_at_login(bool on, const std::string& program);

// Whether the window is registered to start at login.
bool starts_at_login();

} // namespace corvane
