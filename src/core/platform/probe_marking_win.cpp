// Windows: the echoes go through IcmpSendEcho2Ex, which owns no socket of ours, so qWAVE
// (QOSAddSocketToFlow) has nothing to add to a flow, and the TOS of its IP options is ignored, as
// IP_TOS is: a DSCP on ICMP needs a policy-based QoS rule of the system's.
#include "core/platform/probe_marking.h"

namespace corvane {

std::optional<std::string> native_marking_unavailable() {
    return std::string("Windows cannot mark these echoes: its ICMP API ignores the TOS and has no socket for "
                       "qWAVE; a policy-based QoS rule for ICMP marks them");
}

} // namespace corvane
