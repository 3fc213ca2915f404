// The traffic class that the echo probes carry when the settings ask to mark them ("Mark probes"),
// for the native engine's sockets, and what the platform can do about it. The value is process
// wide: sockets opened after a change take it. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The whole TOS / traffic-class byte (DSCP << 2); 0: unmarked, as by default.
void set_probe_traffic_class(std::uint8_t traffic_class);
std::uint8_t probe_traffic_class();

// Why this platform's native echoes cannot be marked; none where they can (probe_marking_posix.cpp:
// IP_TOS and IPV6_TCLASS on the engine's sockets; probe_marking_win.cpp: the ICMP API has no socket
// to mark and ignores the TOS of its options).
std::optional<std::string> native_marking_unavailable();

} // namespace corvane
