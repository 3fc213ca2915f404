// A watch's parameters as an entry of the workspace file, and an entry's parameters given back to
// a watch within what a Start accepts (threshold 0..100, window at least 5 pings, interval at
// least 0.2 s; an unknown network is "Auto", an unknown SIP protocol leaves the watch's). The
// hysteresis and cooldown are the session's, given alongside. Pure; the owning thread of the watch.
#pragma once

#include "core/probing/target_watch.h"
#include "core/settings/workspace.h"

#include <cstdint>
#include <string>

namespace corvane {

WorkspaceTarget workspace_entry(const std::string& key, const TargetWatch& tw, std::int64_t hyst_n,
                                std::int64_t hyst_k, std::int64_t cooldown, bool running);

// Everything but the key, the host (the watch's own) and the hysteresis, cooldown and running
// state, which the caller takes as the session's.
void apply_workspace_entry(const WorkspaceTarget& t, TargetWatch& tw);

} // namespace corvane
