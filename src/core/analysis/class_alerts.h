// Alerts of the voice class, from the in-path probes: "marking cleared" once per episode while a
// hop's quote shows the marking changed, and "voice-class loss" at the target's alert hop (the
// destination when it has none) while the class's window loss there stays at or above the
// target's threshold. Each episode ends with its Resolved after `episode.k` clean evaluations.
// Pure steps over plain state; one owner (the session's tick).
#pragma once

#include "core/analysis/episode.h"
#include "core/notify/notify_message.h"
#include "core/probing/class_probe.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* MARKING_CLEARED_TAG = "[MARKING CLEARED]";
inline constexpr const char* MARKING_CHANGED_TAG = "[MARKING CHANGED]";
inline constexpr const char* VOICE_CLASS_LOSS_TAG = "[VOICE-CLASS LOSS]";

struct ClassAlertParams {
    double threshold = 10.0;           // loss percent, the target's
    std::optional<int> alert_hop;      // the target's; none or 0: the last hop the probes reach
    std::int64_t breaches_to_fire = 3; // evaluations in a row at or above the threshold
    std::int64_t min_window = 5;       // rounds in the hop's window before its loss counts
    EpisodeParams episode;
    bool notify_resolved = true;
};

struct ClassAlertState {
    Episode marking;
    std::optional<int> marked_hop;        // the hop named by the marking episode's alert
    std::map<int, Episode> loss;          // by hop
    std::map<int, std::int64_t> loss_run; // breaches in a row, by hop
};

// The messages of one evaluation (alerts and resolutions), in order.
std::vector<NotifyMessage> evaluate_class_alerts(const std::string& key, const ClassView& view,
                                                 ClassAlertState& state, const ClassAlertParams& params,
                                                 double now);

} // namespace corvane
