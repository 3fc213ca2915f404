// The process's signals, as the front ends set them first thing. One implementation per platform
// (process_signals_posix.cpp, process_signals_win.cpp).
#pragma once

namespace corvane {

// A write to a socket or pipe whose reader has gone must be an error value, never the end of the
// process: POSIX raises SIGPIPE for it unless ignored, and a library that writes a socket with a
// plain write() (TLS ones do) would end the monitor with it. Nothing to do where there is no such
// signal.
void ignore_broken_pipes();

// `handler` runs for every signal that asks the process to stop: SIGINT and SIGTERM, and on POSIX
// SIGHUP too (a closed terminal or ssh session ends a run as a stop does).
void on_stop_signals(void (*handler)(int));

} // namespace corvane
