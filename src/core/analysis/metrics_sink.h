// What a metrics exporter is told about a running session: after every tick, the targets as that
// tick saw them and the alerts fired so far. The exporter itself (an HTTP endpoint) lives outside
// the core; the session only hands it values.
//
// Threads: publish() is called on the session's thread once a tick and must return at once; an
// implementation keeps the snapshot and serves it from threads of its own.
#pragma once

#include "core/analysis/target_view.h"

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
    std::vector<TargetView> targets; // in the order of adding, running or not
    std::vector<AlertCount> alerts;  // for the targets above only
};

class MetricsSink {
public:
    virtual ~MetricsSink() = default;
    virtual void publish(std::shared_ptr<const MetricsSnapshot> snapshot) = 0;
};

} // namespace corvane
