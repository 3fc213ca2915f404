// The tool dialect of POSIX machines: traceroute and iputils ping.
#include "core/probing/tool_dialect.h"

namespace corvane {

const ToolDialect& platform_dialect() { return linux_dialect(); }

} // namespace corvane
