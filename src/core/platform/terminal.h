// Whether standard output is a terminal (not a pipe, a file or the journal). One implementation
// per platform: terminal_posix.cpp / terminal_win.cpp. Thread-safe.
#pragma once

namespace corvane {

bool stdout_is_terminal();

} // namespace corvane
