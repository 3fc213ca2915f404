// The sockets of in-path probes: UDP datagrams toward a target with a TTL per hop, all from one
// source port and with one traffic class, and the ICMP error reports the hops send back, each with
// the time the kernel received it. What the reports mean is read elsewhere (probing/quoted_header.h);
// this seam only sends and receives. path_probe_posix.cpp: a UDP socket and a raw ICMP socket;
// path_probe_win.cpp: none (Windows gives no raw socket that receives ICMP). CMake builds one.
//
// Thread safety: a PathSocket is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One ICMP error report received.
struct PathReport {
    std::vector<std::uint8_t> bytes; // as the socket gave it: IPv4 with its IP header
    bool with_ip_header = true;
    // Read from the UDP socket's error queue (no raw socket here): `bytes` then holds only the
    // quoted part of the probe's own payload, and the report's type and code are these.
    bool from_error_queue = false;
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::string from;             // the reporter's address
    std::int64_t received_ns = 0; // the kernel's receive time, on the clock of sent_ns
};

class PathSocket {
public:
    virtual ~PathSocket() = default;
    // The UDP source port every probe leaves from.
    virtual std::uint16_t source_port() const = 0;
    // Sends `payload` to the target with `ttl`; the time it left (ns, the clock of received_ns), or
    // none when it could not be sent.
    virtual std::optional<std::int64_t> send(int ttl, const std::uint8_t* payload, std::size_t size) = 0;
    // The next ICMP error report, waiting at most timeout_ms (0 or more); none when none came.
    // Every report that reached this machine is handed over, also those of other programs.
    virtual std::optional<PathReport> receive(int timeout_ms) = 0;
    // Whether the reports carry the quoted IP header (a raw socket), or come from the error queue,
    // where the kernel keeps the reporter, type and code but not the header.
    virtual bool quotes_header() const { return true; }
};

struct PathSocketOptions {
    std::string target;                // an IPv4 address
    std::uint16_t port = 5060;         // the UDP destination port
    std::optional<std::string> source; // the source address; none: the system's choice
    std::uint8_t traffic_class = 0;    // the whole TOS byte: DSCP << 2
};

struct PathSocketResult {
    std::unique_ptr<PathSocket> socket; // null when this system or process cannot probe so
    std::string why_not;                // then: what was tried and what the system answered
};

// Opens the sockets in the network namespace of the calling thread: a raw ICMP socket for the
// reports where the process may (CAP_NET_RAW), else the UDP socket's error queue.
PathSocketResult open_path_socket(const PathSocketOptions& options);

} // namespace corvane
