// One hop of a discovered path. Immutable after discovery; copies are as good as shared instances.
#pragma once

#include <string>

namespace corvane {

struct HopInfo {
    int hop = 0;      // hop number as printed at the start of the trace line
    std::string ip;   // IPv4 address text as printed
    std::string name; // host name in front of the bracketed address; empty when none

    friend bool operator==(const HopInfo&, const HopInfo&) = default;
};

} // namespace corvane
