// The live table of `corvane-cli monitor` at a terminal, redrawn once a second as path tools do:
// per target its status, MOS and where loss begins, then per hop the address, AS, window loss,
// the last, average, best and worst reply times, p95, jitter and the marks of the path verdict;
// below, the latest history lines.
//
// Threads: watch() and frame() on the main thread; the round sinks it attaches run on the
// monitors' threads and only store atomics.
#pragma once

#include "core/session/monitor_session.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace corvane::cli {

class LiveView {
public:
    // Follows the last, best and worst reply times of every hop monitor the watch starts from now.
    void watch(TargetWatch& tw, const std::string& key);
    // A history line for the bottom of the frame (the latest few are kept).
    void add_line(const std::string& line);
    // The whole frame, without the escape that clears the screen.
    std::string frame(MonitorSession& session, const std::string& now_text) const;

    static constexpr std::size_t kLinesKept = 6;

private:
    struct Extremes;
    std::map<std::tuple<std::string, int, std::string>, std::shared_ptr<Extremes>> extremes_;
    std::deque<std::string> lines_;
};

} // namespace corvane::cli
