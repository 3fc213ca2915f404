// A write to a socket or pipe whose reader has gone must be an error value, never the end of the
// process: POSIX raises SIGPIPE for it unless ignored, and a library that writes a socket with a
// plain write() (TLS ones do) would end the monitor with it. The front ends call this first thing.
// One implementation per platform (broken_pipe_posix.cpp, broken_pipe_win.cpp, where there is no
// such signal).
#pragma once

namespace corvane {

void ignore_broken_pipes();

} // namespace corvane
