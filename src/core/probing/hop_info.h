// One hop of a discovered path. Immutable after discovery; copies are as good as shared instances.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct HopInfo {
    // A constructor rather than an aggregate, so that {hop, ip, name} stays complete without others.
    HopInfo(int hop = 0, std::string ip = {}, std::string name = {}, std::vector<std::string> others = {})
        : hop(hop), ip(std::move(ip)), name(std::move(name)), others(std::move(others)) {}

    int hop = 0;      // hop number as printed at the start of the trace line
    std::string ip;   // IPv4 address as printed, or an IPv6 address in canonical form (RFC 5952)
    std::string name; // host name in front of the bracketed address; empty when none
    // Further addresses that answered at this hop number on the same trace line (a load-balanced
    // path), in the order printed, without `ip`; empty for a single responder.
    std::vector<std::string> others;
    // False for the target's own address added after the last hop that answered, when the trace
    // did not reach it: it is probed all the same, so that the destination's loss counts.
    bool traced = true;

    friend bool operator==(const HopInfo&, const HopInfo&) = default;
};

} // namespace corvane
