// Threads that nobody waits for (a monitor's rounds, a trace, a lookup). On Windows they are not
// detached: MinGW's POSIX threads lose a detached thread now and then when threads start and end
// in quick succession (the new thread never runs its function, or runs it without its argument;
// seen under Wine on a loaded machine, never with joined threads or with CreateThread itself). A
// keeper holds each there while it runs and joins it at the next start once its function has
// returned and everything it held is released (background_thread_win.cpp). POSIX threads are
// detached as usual (background_thread_posix.cpp).
//
// Thread-safe: any thread may start one, a background thread too.
#pragma once

#include <functional>

namespace corvane {

// Runs `body` on a thread of its own. Throws std::system_error, as std::thread does, when no
// thread can be had. `body` (and what it holds) is destroyed on that thread when it returns.
void start_background_thread(std::function<void()> body);

// Joins the background threads that have ended and returns how many (on Windows; elsewhere there
// is nothing to join). Starting one does this too.
int reap_background_threads();

} // namespace corvane
