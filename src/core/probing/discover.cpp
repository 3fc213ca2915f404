#include "core/probing/discover.h"

namespace corvane {

std::vector<HopInfo> discover_hops(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                                   CommandRunner& runner, const ToolDialect& dialect) {
    return dialect.parse_trace(runner.run(dialect.trace_command(target, no_dns, max_hops, timeout_ms)));
}

} // namespace corvane
