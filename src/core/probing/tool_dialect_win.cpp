// The tool dialect of Windows: tracert and ping.exe.
#include "core/probing/tool_dialect.h"

namespace corvane {

const ToolDialect& platform_dialect() { return windows_dialect(); }

} // namespace corvane
