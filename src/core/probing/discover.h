// Path discovery: trace the route to a target and read its hops. Blocks until the trace ends;
// safe to call from any thread.
#pragma once

#include "core/platform/process.h"
#include "core/probing/hop_info.h"
#include "core/probing/tool_dialect.h"

#include <string>
#include <vector>

namespace corvane {

// Never fails: a trace that printed no hop line gives an empty list.
std::vector<HopInfo> discover_hops(const std::string& target, bool no_dns = true, int max_hops = 30,
                                   int timeout_ms = 800, CommandRunner& runner = *system_runner(),
                                   const ToolDialect& dialect = platform_dialect());

} // namespace corvane
