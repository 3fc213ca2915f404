// Comparing a fresh trace of a target with the path it is running on: whether the route changed,
// the path to run from now on, which hop monitors stop, start or go on, where the alert hop goes,
// and the one-line text that says so. Pure functions, thread-safe.
//
// Hops are compared by hop number. A hop number that the fresh trace does not show (no answer)
// is no change; one whose addresses share any address with the running hop's (its address and
// the others seen there) is the same hop, so a trace that only moves between the known
// responders of a load-balanced hop changes nothing. The route changed when some hop number shows
// addresses none of which were known there, when an address that was known at one hop number
// turns up at another, or when the trace reaches beyond the running path's last hop. The one
// exception: the destination found further out with nothing answering between its known hop
// number and where it was found is the same hop (its replies at its own TTL were lost).
//
// Monitors follow addresses: a hop monitor goes on (window and totals kept) while its address is
// still on the path, under its new hop number when the address moved.
#pragma once

#include "core/probing/hop_info.h"

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct PathDiff {
    bool changed = false;
    // The path to run on, one hop per hop number in ascending order. Without a change it is the
    // running path with newly seen responders added to the hops' others, and hops that answered
    // for the first time inside it.
    std::vector<HopInfo> path;
    std::vector<HopInfo> left;   // running hops whose addresses are no longer on the path
    std::vector<HopInfo> joined; // hops of `path` whose addresses were not on the running path
    // Where the alert hop goes (none when there was none).
    std::optional<int> alert_hop;
    // "Route changed: …" when changed, else empty.
    std::string text;
};

PathDiff diff_paths(const std::vector<HopInfo>& running, const std::vector<HopInfo>& traced,
                    std::optional<int> alert_hop);

} // namespace corvane
