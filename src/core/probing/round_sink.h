// Where a monitor hands each finished round besides its own window: the sample history, metrics.
// A sink is called as the round is recorded, outside the monitor's lock, on the thread that ran the
// round: the monitor's own, or the native engine's, which serves every monitor of a source address.
// So it must be thread-safe and quick (it delays the next round, and there every other echo).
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
