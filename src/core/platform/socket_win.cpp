// Winsock. Winsock is started once per process on first use. Every socket is non-blocking from
// birth; each operation waits with select() up to the socket's time-out. select() rather than
// WSAPoll: WSAPoll on older Windows 10 builds never reports a refused connect, which would turn
// an immediate failure into a wait for the whole time-out. The poll over other libraries' sockets
// (which only read and write on sockets already connected) is WSAPoll, which has no FD_SETSIZE.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "core/platform/socket.h"

#include "core/platform/poll_items.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstring>

#include "core/platform/sockaddr_ip.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

bool winsock_ready() {
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

SOCKET as_socket(std::intptr_t h) { return static_cast<SOCKET>(h); }

IpEndpoint endpoint_of(const Ipv4Endpoint& e) { return {IpAddress::v4(e.address), e.port}; }

int af(IpFamily family) { return family == IpFamily::v6 ? AF_INET6 : AF_INET; }

struct Deadline {
    bool unlimited;
    Clock::time_point at;

    explicit Deadline(double seconds)
        : unlimited(seconds < 0),
          at(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds))) {}

    // The rest of the wait for select(), rounded up to whole microseconds; null for no limit.
    timeval* left(timeval& tv) const {
        if (unlimited)
            return nullptr;
        auto us = std::chrono::ceil<std::chrono::microseconds>(at - Clock::now()).count();
        if (us < 0)
            us = 0;
        const long long secs = us / 1000000;
        tv.tv_sec = secs > LONG_MAX ? LONG_MAX : static_cast<long>(secs);
        tv.tv_usec = static_cast<long>(us % 1000000);
        return &tv;
    }
    bool passed() const { return !unlimited && Clock::now() >= at; }
};

enum class Wait { read, write, connect };

// Waits until the socket is ready. True when ready (a failed connect counts: SO_ERROR tells);
// false when the deadline passed or select itself failed.
bool wait_ready(SOCKET s, Wait what, const Deadline& deadline) {
    for (;;) {
        fd_set rd, wr, ex;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        if (what == Wait::read)
            FD_SET(s, &rd);
        else
            FD_SET(s, &wr);
        if (what == Wait::connect)
            FD_SET(s, &ex); // a failed connect shows up here, not as writable
        timeval tv{};
        const int r = ::select(0, &rd, &wr, &ex, deadline.left(tv));
        if (r == SOCKET_ERROR)
            return false;
        if (r > 0)
            return true;
        if (deadline.passed())
            return false;
    }
}

bool would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS; }

std::intptr_t open_socket(int family, int type, int protocol) {
    if (!winsock_ready())
        return -1;
    SOCKET s = ::socket(family, type, protocol);
    if (s == INVALID_SOCKET)
        return -1;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return -1;
    }
    // Not inherited by child processes.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<std::intptr_t>(s);
}

} // namespace

bool sockets_ready() { return winsock_ready(); }

std::size_t poll_sockets(std::span<PollItem> items, int timeout_ms) {
    const detail::PollBits bits{POLLIN, POLLOUT, POLLERR | POLLHUP};
    return detail::poll_items<WSAPOLLFD>(items, timeout_ms, bits,
                                         [](WSAPOLLFD* records, std::size_t count, int ms) {
                                             return WSAPoll(records, static_cast<ULONG>(count), ms);
                                         });
}

std::optional<Ipv4Endpoint> resolve_ipv4(const std::string& host, long long port) {
    if (port < 0 || port > 65535 || host.empty() || host.find('\0') != std::string::npos || !winsock_ready())
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::nullopt;
    Ipv4Endpoint e;
    e.address = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    e.port = static_cast<std::uint16_t>(port);
    ::freeaddrinfo(res);
    return e;
}

std::string ipv4_text(std::uint32_t address) {
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_), family_(other.family_), timeout_(other.timeout_) {
    other.handle_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        family_ = other.family_;
        timeout_ = other.timeout_;
        other.handle_ = -1;
    }
    return *this;
}

Socket Socket::udp(IpFamily family) { return Socket(open_socket(af(family), SOCK_DGRAM, IPPROTO_UDP), family); }
Socket Socket::tcp(IpFamily family) { return Socket(open_socket(af(family), SOCK_STREAM, IPPROTO_TCP), family); }

bool Socket::valid() const { return handle_ != -1; }

void Socket::close() {
    if (handle_ != -1)
        ::closesocket(as_socket(handle_));
    handle_ = -1;
}

bool Socket::bind_local(const std::string& local_ip) {
    if (!valid())
        return false;
    const auto e = resolve_ip(local_ip, 0, family_);
    if (!e)
        return false;
    const SockAddr sa = to_sockaddr(*e);
    return ::bind(as_socket(handle_), sa.get(), sa.len) == 0;
}

bool Socket::set_timeout(double seconds) {
    if (!(seconds >= 0) || seconds > 1e9)
        return false;
    timeout_ = seconds;
    return true;
}

std::optional<Ipv4Endpoint> Socket::local_endpoint() const {
    if (!valid())
        return std::nullopt;
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
        return std::nullopt;
    return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

std::optional<IpEndpoint> Socket::local_ip_endpoint() const {
    if (!valid())
        return std::nullopt;
    SockAddr sa;
    sa.len = sizeof sa.ss;
    if (::getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&sa.ss), &sa.len) != 0)
        return std::nullopt;
    return from_sockaddr(sa.get());
}

bool Socket::send_to(std::string_view data, const Ipv4Endpoint& to) { return send_to(data, endpoint_of(to)); }

bool Socket::send_to(std::string_view data, const IpEndpoint& to) {
    if (!valid() || to.address.family() != family_ || data.size() > INT_MAX)
        return false;
    const SOCKET s = as_socket(handle_);
    const SockAddr sa = to_sockaddr(to);
    const Deadline deadline(timeout_);
    for (;;) {
        const int n = ::sendto(s, data.data(), static_cast<int>(data.size()), 0, sa.get(), sa.len);
        if (n != SOCKET_ERROR)
            return static_cast<std::size_t>(n) == data.size();
        if (!would_block(WSAGetLastError()) || !wait_ready(s, Wait::write, deadline))
            return false;
    }
}

RecvResult Socket::recv_from(std::size_t max_bytes) {
    if (!valid() || max_bytes > INT_MAX)
        return {RecvStatus::error, {}};
    const SOCKET s = as_socket(handle_);
    std::string buf(max_bytes, '\0');
    const Deadline deadline(timeout_);
    for (;;) {
        sockaddr_storage from{};
        int len = sizeof from;
        const int n = ::recvfrom(s, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from),
                                 &len);
        if (n != SOCKET_ERROR) {
            buf.resize(static_cast<std::size_t>(n));
            return {RecvStatus::data, std::move(buf)};
        }
        const int err = WSAGetLastError();
        // A datagram longer than the buffer: Winsock fills the buffer and reports the cut as an
        // error; BSD sockets simply cut it. Both count as a datagram received.
        if (err == WSAEMSGSIZE)
            return {RecvStatus::data, std::move(buf)};
        if (!would_block(err))
            return {RecvStatus::error, {}};
        if (!wait_ready(s, Wait::read, deadline))
            return {RecvStatus::timeout, {}};
    }
}

bool Socket::connect(const Ipv4Endpoint& to, double timeout_seconds) {
    return connect(endpoint_of(to), timeout_seconds);
}

bool Socket::connect(const IpEndpoint& to, double timeout_seconds) {
    if (!valid() || to.address.family() != family_ || !(timeout_seconds >= 0) || timeout_seconds > 1e9)
        return false;
    const SOCKET s = as_socket(handle_);
    const SockAddr sa = to_sockaddr(to);
    if (::connect(s, sa.get(), sa.len) == 0)
        return true;
    if (!would_block(WSAGetLastError()))
        return false;
    const Deadline deadline(timeout_seconds);
    if (!wait_ready(s, Wait::connect, deadline))
        return false;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return false;
    return err == 0;
}

bool Socket::send_all(std::string_view data) {
    if (!valid())
        return false;
    const SOCKET s = as_socket(handle_);
    const Deadline deadline(timeout_);
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t chunk = data.size() - done > INT_MAX ? INT_MAX : data.size() - done;
        const int n = ::send(s, data.data() + done, static_cast<int>(chunk), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == SOCKET_ERROR && !would_block(WSAGetLastError()))
            return false;
        if (!wait_ready(s, Wait::write, deadline))
            return false;
    }
    return true;
}

RecvResult Socket::recv(std::size_t max_bytes) {
    if (!valid() || max_bytes > INT_MAX)
        return {RecvStatus::error, {}};
    const SOCKET s = as_socket(handle_);
    std::string buf(max_bytes, '\0');
    const Deadline deadline(timeout_);
    for (;;) {
        const int n = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return {RecvStatus::data, std::move(buf)};
        }
        if (n == 0)
            return {max_bytes == 0 ? RecvStatus::data : RecvStatus::closed, {}};
        if (!would_block(WSAGetLastError()))
            return {RecvStatus::error, {}};
        if (!wait_ready(s, Wait::read, deadline))
            return {RecvStatus::timeout, {}};
    }
}

bool Socket::shutdown_send() { return valid() && ::shutdown(as_socket(handle_), SD_SEND) == 0; }

} // namespace corvane
