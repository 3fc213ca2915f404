// IPv4 and IPv6 sockets with time-outs: UDP datagrams, TCP connections, binding to a local address,
// resolving host names, and a poll over sockets that another library owns (c-ares'). BSD sockets in socket_posix.cpp, Winsock in socket_win.cpp; CMake builds
// exactly one. Every failure is a value (false, nullopt, a RecvResult status), never an exception.
//
// Thread safety: the free functions may be called from any thread. A Socket is owned by one
// thread at a time; distinct sockets are independent.
#pragma once

#include "core/platform/datagram.h"
#include "core/platform/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Resolves `host` (a dotted address or a host name) to its first IPv4 address, paired with
// `port`. None when the port lies outside 0-65535 or the name does not resolve.
std::optional<Ipv4Endpoint> resolve_ipv4(const std::string& host, long long port);

// The dotted form of an address in host byte order ("127.0.0.1").
std::string ipv4_text(std::uint32_t address);

// IpEndpoint (datagram.h): an address of either family and a port in host byte order.

// Resolves `host` (a literal of either family, or a host name) to its first address of `family`,
// or of either family in the system's order when none is given, paired with `port`. None when
// the port lies outside 0-65535 or nothing of that family resolves.
std::optional<IpEndpoint> resolve_ip(const std::string& host, long long port,
                                     std::optional<IpFamily> family = std::nullopt);

// Makes the system's sockets usable for code that opens its own (Winsock's start-up, once per
// process; nothing to do with BSD sockets). False when they cannot be used.
bool sockets_ready();

// A socket that another library opened and owns: a file descriptor, or a Winsock SOCKET.
using NativeSocket = std::intptr_t;

// One socket of a poll: what to wait for, and after the poll what it is ready for.
struct PollItem {
    NativeSocket socket = -1;
    bool want_read = false;
    bool want_write = false;
    bool readable = false; // data, an error or a hang-up waits to be read
    bool writable = false;
};

// Waits at most `timeout_ms` (0 or more) until one of `items` is ready, and marks what each is
// ready for; with no items it only waits the time. The number of ready items: 0 when the time
// ran out or the system's poll failed.
std::size_t poll_sockets(std::span<PollItem> items, int timeout_ms);

enum class RecvStatus {
    data,    // bytes arrived
    closed,  // the peer closed the connection without sending (TCP only)
    timeout, // nothing arrived within the time-out
    error,   // the network reported an error (refused, reset, unreachable, ...)
};

struct RecvResult {
    RecvStatus status = RecvStatus::error;
    std::string bytes;
};

// One IPv4 socket; closed when destroyed. Move-only.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A new datagram or stream socket of `family` (IPv4 unless told); valid() tells whether the
    // system gave one.
    static Socket udp(IpFamily family = IpFamily::v4);
    static Socket tcp(IpFamily family = IpFamily::v4);

    bool valid() const;
    void close();
    // The system's handle, for poll_sockets; the socket keeps owning it.
    NativeSocket native_handle() const { return handle_; }

    // Binds to `local_ip` with port 0 (any free port). False when the address cannot be
    // resolved to one of the socket's family or used here.
    bool bind_local(const std::string& local_ip);

    // The time-out of every later send and receive, in seconds. False for a negative or
    // unrepresentable value.
    bool set_timeout(double seconds);

    // The local address the socket is bound to (after a bind, send or connect).
    std::optional<Ipv4Endpoint> local_endpoint() const;
    // The same for a socket of either family.
    std::optional<IpEndpoint> local_ip_endpoint() const;

    // UDP: sends `data` as one datagram; true when the system took all of it.
    bool send_to(std::string_view data, const Ipv4Endpoint& to);
    bool send_to(std::string_view data, const IpEndpoint& to); // to an address of the socket's family
    // UDP: one datagram from whichever sender, at most `max_bytes` (a longer one is cut).
    RecvResult recv_from(std::size_t max_bytes);

    // TCP: connects, waiting at most `timeout_seconds`. True once the connection is open.
    bool connect(const Ipv4Endpoint& to, double timeout_seconds);
    bool connect(const IpEndpoint& to, double timeout_seconds); // to an address of the socket's family
    // TCP: sends all of `data` within the time-out; false on an error or when it runs out.
    bool send_all(std::string_view data);
    // TCP: one read of at most `max_bytes`, whatever it returns.
    RecvResult recv(std::size_t max_bytes);
    // TCP: closes the sending direction (the peer reads the end), reading stays open.
    bool shutdown_send();

private:
    Socket(std::intptr_t handle, IpFamily family) : handle_(handle), family_(family) {}

    std::intptr_t handle_ = -1; // a file descriptor, or a Winsock SOCKET; -1 when none
    IpFamily family_ = IpFamily::v4;
    double timeout_ = -1.0;     // seconds; negative: block without limit
};

} // namespace corvane
