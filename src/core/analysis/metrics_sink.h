// What a metrics exporter is told about a running session: after every tick, the targets as that
// tick saw them and the alerts fired so far. The exporter itself (an HTTP endpoint) lives outside
// the core; the session only hands it values.
//
// Threads: publish() is called on the session's thread once a tick and must return at once; an
// implementation keeps the snapshot and serves it from threads of its own. hop_round_sink() is
// called on the session's thread as a hop monitor is made; the sink it returns then runs on the
// monitor's thread.
#pragma once

#include "core/analysis/target_view.h"
#include "core/probing/hop_info.h"
#include "core/probing/round_sink.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

// Firings of one target's alerts of one kind ("icmp" or "sip") since the session began.
struct AlertCount {
    std::string target;
    std::string kind;
    std::uint64_t fired = 0;
};

struct MetricsSnapshot {
    std::vector<TargetView> targets;   // in the order of adding, running or not
    std::vector<AlertCount> alerts;    // for the targets above only
    std::vector<AlertCount> held_back; // alerts held back for want of loss downstream, per target
};

class MetricsSink {
public:
    virtual ~MetricsSink() = default;
    virtual void publish(std::shared_ptr<const MetricsSnapshot> snapshot) = 0;
    // Where every round of a new hop monitor of the target `key` goes; null for nowhere.
    virtual std::shared_ptr<RoundSink> hop_round_sink(const std::string& /*key*/, const HopInfo& /*hop*/) {
        return nullptr;
    }
};

} // namespace corvane
