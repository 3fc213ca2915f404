// What a metrics exporter is told about a running session: after every tick, the targets as that
// tick saw them and the alerts fired so far. The exporter itself (an HTTP endpoint) lives outside
// the core; the session only hands it values.
//
// Threads: publish() is called on the session's thread once a tick and must return at once; an
// implementation keeps the snapshot and serves it from threads of its own. hop_round_sink() is
// called on the session's thread as a hop monitor is made; the sink it returns then runs on the
// monitor's thread.
#pragma once

#include "core/probing/target_view.h"
#include "core/probing/hop_info.h"
#include "core/probing/round_sink.h"
#include "core/stream/stream_figures.h"
#include "core/stream/stream_sender.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Firings of one alert since the session began: of a target's hop ("icmp", `number` the hop) or
// of its SIP probe ("sip", `number` the port, with `proto`).
struct AlertCount {
    // A constructor rather than an aggregate, so that {target, kind, fired} stays complete.
    AlertCount(std::string target = {}, std::string kind = {}, std::uint64_t fired = 0, int number = 0,
               std::string proto = {})
        : target(std::move(target)), kind(std::move(kind)), fired(fired), number(number),
          proto(std::move(proto)) {}

    std::string target;
    std::string kind;
    std::uint64_t fired = 0;
    int number = 0;    // the hop or the port; 0 while the target has no alert of the kind yet
    std::string proto; // SIP only
};

// A target's running voice stream: its totals since the start and its figures over the last 60 s.
struct StreamMetrics {
    std::string target;
    std::string reflector; // "192.0.2.1:862"
    std::int64_t sent = 0; // every test packet sent so far
    StreamTotals totals;
    StreamFigures last_minute;
};

struct MetricsSnapshot {
    std::vector<TargetView> targets;   // in the order of adding, running or not
    std::vector<StreamMetrics> streams; // of the targets above that run one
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
    // The same for a new SIP probe of the target `key`.
    virtual std::shared_ptr<RoundSink> sip_round_sink(const std::string& /*key*/,
                                                      const std::string& /*server*/, int /*port*/,
                                                      const std::string& /*proto*/) {
        return nullptr;
    }
};

} // namespace corvane
