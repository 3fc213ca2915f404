// Threads that nobody waits for (a monitor's rounds, a trace, a lookup), without detaching them.
// MinGW's POSIX threads lose a detached thread now and then when threads start and end in quick
// succession: the new thread never runs its function, or runs it without its argument (seen
// under Wine on a loaded machine, never with joined threads). So every such thread stays joinable:
// a keeper holds it while it runs and joins it once its function has returned and everything it
// held is released, at the next start.
//
// Thread-safe: any thread may start one, a background thread too.
#pragma once

#include <functional>

namespace corvane {

// Runs `body` on a thread of its own. Throws std::system_error, as std::thread does, when no
// thread can be had. `body` (and what it holds) is destroyed on that thread when it returns.
void start_background_thread(std::function<void()> body);

// Joins the background threads that have ended; returns how many. Starting one does this too.
int reap_background_threads();

} // namespace corvane
