// UDP datagrams of either family with what the kernel knows of each: the TTL or hop limit and
// the traffic class (DSCP and ECN) it arrived with, and the time it arrived (the kernel's
// timestamp where the system gives one). Addresses are sockaddr_storage underneath, so IPv4 and
// IPv6 take the same path. BSD sockets in datagram_posix.cpp, Winsock in datagram_win.cpp (which
// reads neither TTL nor class and stamps arrival in user space); CMake builds exactly one.
// Failures are values.
//
// Thread safety: a DatagramSocket is owned by one thread at a time; the free functions may be
// called from any thread.
#pragma once

#include "core/platform/clock.h"
#include "core/platform/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct IpEndpoint {
    IpAddress address;
    std::uint16_t port = 0;
    // "192.0.2.1:862", "[2001:db8::1]:862".
    std::string text() const;
    friend auto operator<=>(const IpEndpoint&, const IpEndpoint&) = default;
    friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

// "host", "host:port", "[v6]:port", "v6" (a bare IPv6 literal has no port): the host and the port
// (`default_port` when none is given). None for an empty host or a port outside 1-65535.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text,
                                                                     std::uint16_t default_port);

struct Datagram {
    std::string bytes;
    IpEndpoint from;
    std::optional<std::uint8_t> ttl;     // IPv4 TTL or IPv6 hop limit
    std::optional<std::uint8_t> tclass;  // the IPv4 TOS byte or the IPv6 traffic class
    WallTime received{};
};

class DatagramSocket {
public:
    DatagramSocket() = default;
    ~DatagramSocket();
    DatagramSocket(DatagramSocket&& other) noexcept;
    DatagramSocket& operator=(DatagramSocket&& other) noexcept;
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // A socket of the family that asks for arrival TTL, class and time. IPv6 sockets take IPv6
    // only, so an IPv4 socket beside one can share a port.
    static DatagramSocket open(IpFamily family);
    bool valid() const { return handle_ != -1; }
    IpFamily family() const { return family_; }
    std::intptr_t native_handle() const { return handle_; }

    bool bind(const IpEndpoint& local);
    std::optional<IpEndpoint> local_endpoint() const;

    // The traffic class (TOS byte) of what is sent from now on.
    bool set_tclass(std::uint8_t tclass);
    // One datagram; true when the system took all of it.
    bool send_to(std::string_view bytes, const IpEndpoint& to);
    // Waits up to `timeout_ms` (0: only what is waiting) for one datagram.
    std::optional<Datagram> receive(int timeout_ms);

private:
    std::intptr_t handle_ = -1;
    IpFamily family_ = IpFamily::v4;
    int tclass_ = -1; // what set_tclass last set, so a repeat costs no system call
};

} // namespace corvane
