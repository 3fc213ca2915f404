// The network tools of POSIX machines: ip.
#include "core/netconfig/net_dialect.h"

namespace corvane {

const NetDialect& platform_net_dialect() { return linux_net_dialect(); }

} // namespace corvane
