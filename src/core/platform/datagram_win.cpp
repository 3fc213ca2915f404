// Winsock datagrams. Winsock reports neither the TTL nor the traffic class a datagram arrived
// with through recvfrom, and has no kernel receive timestamp there: arrival is stamped on return.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "core/platform/datagram.h"

#include "core/platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/platform/sockaddr_ip.h"

namespace corvane {
namespace {

SOCKET as_socket(std::intptr_t h) { return static_cast<SOCKET>(h); }

} // namespace

DatagramSocket::~DatagramSocket() {
    if (handle_ != -1)
        ::closesocket(as_socket(handle_));
}

DatagramSocket::DatagramSocket(DatagramSocket&& o) noexcept
    : handle_(o.handle_), family_(o.family_), tclass_(o.tclass_) {
    o.handle_ = -1;
}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1)
            ::closesocket(as_socket(handle_));
        handle_ = o.handle_;
        family_ = o.family_;
        tclass_ = o.tclass_;
        o.handle_ = -1;
    }
    return *this;
}

DatagramSocket DatagramSocket::open(IpFamily family) {
    DatagramSocket s;
    if (!sockets_ready())
        return s;
    const SOCKET fd = ::socket(family == IpFamily::v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd == INVALID_SOCKET)
        return s;
    u_long nonblocking = 1;
    ::ioctlsocket(fd, FIONBIO, &nonblocking);
    if (family == IpFamily::v6) {
        DWORD on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    }
    s.handle_ = static_cast<std::intptr_t>(fd);
    s.family_ = family;
    return s;
}

bool DatagramSocket::bind(const IpEndpoint& local) {
    if (!valid() || local.address.family() != family_)
        return false;
    const SockAddr sa = to_sockaddr(local);
    return ::bind(as_socket(handle_), sa.get(), sa.len) == 0;
}

std::optional<IpEndpoint> DatagramSocket::local_endpoint() const {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (!valid() || ::getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    return from_sockaddr(ss);
}

bool DatagramSocket::set_tclass(std::uint8_t tclass) {
    if (!valid())
        return false;
    if (tclass_ == tclass)
        return true;
    const DWORD v = tclass;
    const int r = family_ == IpFamily::v4
                      ? ::setsockopt(as_socket(handle_), IPPROTO_IP, IP_TOS, reinterpret_cast<const char*>(&v), sizeof v)
                      : ::setsockopt(as_socket(handle_), IPPROTO_IPV6, IPV6_TCLASS,
                                     reinterpret_cast<const char*>(&v), sizeof v);
    if (r != 0)
        return false;
    tclass_ = tclass;
    return true;
}

bool DatagramSocket::send_to(std::string_view bytes, const IpEndpoint& to) {
    if (!valid() || to.address.family() != family_)
        return false;
    const SockAddr sa = to_sockaddr(to);
    const int n = ::sendto(as_socket(handle_), bytes.data(), static_cast<int>(bytes.size()), 0,
                           sa.get(), sa.len);
    return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

std::optional<Datagram> DatagramSocket::receive(int timeout_ms) {
    if (!valid())
        return std::nullopt;
    for (int attempt = 0; attempt < 2; ++attempt) {
        char buf[65536];
        sockaddr_storage from{};
        int from_len = sizeof from;
        const int n = ::recvfrom(as_socket(handle_), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n >= 0) {
            Datagram d;
            d.bytes.assign(buf, static_cast<std::size_t>(n));
            d.received = system_wall_clock().now();
            auto ep = from_sockaddr(from);
            if (!ep)
                return std::nullopt;
            d.from = *ep;
            return d;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK || timeout_ms <= 0 || attempt > 0)
            return std::nullopt;
        WSAPOLLFD p{as_socket(handle_), POLLRDNORM, 0};
        if (::WSAPoll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace corvane
