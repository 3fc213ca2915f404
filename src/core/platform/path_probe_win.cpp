// In-path probes on Windows: not available. Winsock's raw sockets do not receive ICMP error
// reports for UDP a program sent, and the ICMP API (IcmpSendEcho2Ex with a TTL) answers a
// TTL-limited echo with the hop's address and time only, never the header the hop quotes, and
// over ICMP rather than the UDP 5-tuple the call's signalling hashes on.
#include "core/platform/path_probe.h"

namespace corvane {

PathSocketResult open_path_socket(const PathSocketOptions& options) {
    (void)options;
    PathSocketResult result;
    result.why_not = "in-path probes need a raw socket that receives ICMP, which Windows does not give; its "
                     "ICMP API reports a hop's address, not the header it quotes";
    return result;
}

} // namespace corvane
