// Path discovery: trace the route to a target and read its hops. Blocks until the trace ends;
// safe to call from any thread.
#pragma once

#include "core/platform/process.h"
#include "core/probing/hop_info.h"
#include "core/probing/tool_dialect.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Never fails: a trace that printed no hop line gives an empty list.
// `family`: the family the trace is told to use (forced_family); none leaves it to the tool.
std::vector<HopInfo> discover_hops(const std::string& target, bool no_dns = true, int max_hops = 30,
                                   int timeout_ms = 800, CommandRunner& runner = *system_runner(),
                                   const ToolDialect& dialect = platform_dialect(),
                                   std::optional<IpFamily> family = std::nullopt);

// The address the trace was aimed at, as its header line gives it in brackets
// ("traceroute to host (192.0.2.1), …", "Tracing route to host [2001:db8::1]"), of either family,
// an IPv6 one in canonical form; empty when the output has none before its first hop line.
std::string trace_destination(std::string_view text);

// The hops, and the destination's address: the trace header's, else `target` itself when it is an
// address (an IPv6 one in canonical form).
struct Discovery {
    std::vector<HopInfo> hops;
    std::string destination;
};
Discovery discover_path(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                        CommandRunner& runner, const ToolDialect& dialect,
                        std::optional<IpFamily> family = std::nullopt);

// `hops` with the destination added as one more hop (number one above the last, not traced) when
// no hop has its address; unchanged without hops or without a destination.
std::vector<HopInfo> with_destination(std::vector<HopInfo> hops, const std::string& destination);

} // namespace corvane
