// Where a monitor hands each finished round besides its own window: the sample history, metrics.
// A sink is called on the monitor's thread as the round is recorded, outside the monitor's lock,
// so it must be thread-safe and quick (it delays the next round).
#pragma once

#include "core/platform/clock.h"
#include "core/probing/window_stats.h"

namespace corvane {

class RoundSink {
public:
    virtual ~RoundSink() = default;
    // One finished round: the wall time it ended and its sample (for SIP probes with the status).
    virtual void add_round(WallTime at, const ProbeSample& sample) = 0;
};

} // namespace corvane
