// The network tools of Windows: netsh and route.
#include "core/netconfig/net_dialect.h"

namespace corvane {

const NetDialect& platform_net_dialect() { return windows_net_dialect(); }

} // namespace corvane
