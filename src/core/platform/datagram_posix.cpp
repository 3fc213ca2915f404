// BSD sockets with recvmsg(2): IP_RECVTTL/IP_RECVTOS (IPV6_RECVHOPLIMIT/IPV6_RECVTCLASS) for what
// each datagram arrived with and SO_TIMESTAMPNS for the kernel's arrival time, where defined.
#include "core/platform/datagram.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/platform/sockaddr_ip.h"

namespace corvane {
namespace {

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

} // namespace

DatagramSocket::~DatagramSocket() {
    if (handle_ != -1)
        ::close(fd_of(handle_));
}

DatagramSocket::DatagramSocket(DatagramSocket&& o) noexcept
    : handle_(o.handle_), family_(o.family_), tclass_(o.tclass_) {
    o.handle_ = -1;
}

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& o) noexcept {
    if (this != &o) {
        if (handle_ != -1)
            ::close(fd_of(handle_));
        handle_ = o.handle_;
        family_ = o.family_;
        tclass_ = o.tclass_;
        o.handle_ = -1;
    }
    return *this;
}

DatagramSocket DatagramSocket::open(IpFamily family) {
    DatagramSocket s;
    const int domain = family == IpFamily::v4 ? AF_INET : AF_INET6;
    const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return s;
    const int on = 1;
    if (family == IpFamily::v4) {
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    }
#ifdef SO_TIMESTAMPNS
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#endif
    s.handle_ = fd;
    s.family_ = family;
    return s;
}

bool DatagramSocket::bind(const IpEndpoint& local) {
    if (!valid() || local.address.family() != family_)
        return false;
    const SockAddr sa = to_sockaddr(local);
    return ::bind(fd_of(handle_), sa.get(), sa.len) == 0;
}

std::optional<IpEndpoint> DatagramSocket::local_endpoint() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (!valid() || ::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    return from_sockaddr(ss);
}

bool DatagramSocket::set_tclass(std::uint8_t tclass) {
    if (!valid())
        return false;
    if (tclass_ == tclass)
        return true;
    const int v = tclass;
    const int r = family_ == IpFamily::v4 ? ::setsockopt(fd_of(handle_), IPPROTO_IP, IP_TOS, &v, sizeof v)
                                          : ::setsockopt(fd_of(handle_), IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof v);
    if (r != 0)
        return false;
    tclass_ = tclass;
    return true;
}

bool DatagramSocket::send_to(std::string_view bytes, const IpEndpoint& to) {
    if (!valid() || to.address.family() != family_)
        return false;
    const SockAddr sa = to_sockaddr(to);
    for (;;) {
        const ssize_t n = ::sendto(fd_of(handle_), bytes.data(), bytes.size(), 0,
                                   sa.get(), sa.len);
        if (n >= 0)
            return static_cast<std::size_t>(n) == bytes.size();
        if (errno != EINTR)
            return false;
    }
}

std::optional<Datagram> DatagramSocket::receive(int timeout_ms) {
    if (!valid())
        return std::nullopt;
    for (;;) {
        char buf[65536];
        char control[512];
        sockaddr_storage from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_of(handle_), &msg, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return std::nullopt; // an ICMP error queued for an earlier send: nothing to read
            if (timeout_ms <= 0)
                return std::nullopt;
            pollfd p{fd_of(handle_), POLLIN, 0};
            const int r = ::poll(&p, 1, timeout_ms);
            if (r <= 0)
                return std::nullopt;
            timeout_ms = 0; // one wait; the datagram that woke it is read above
            continue;
        }
        Datagram d;
        d.bytes.assign(buf, static_cast<std::size_t>(n));
        d.received = system_wall_clock().now();
        auto ep = from_sockaddr(from);
        if (!ep)
            return std::nullopt;
        d.from = *ep;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            int value = -1;
            if ((c->cmsg_level == IPPROTO_IP && (c->cmsg_type == IP_TTL || c->cmsg_type == IP_TOS)) ||
                (c->cmsg_level == IPPROTO_IPV6 && (c->cmsg_type == IPV6_HOPLIMIT || c->cmsg_type == IPV6_TCLASS))) {
                // IP_TOS arrives as one byte, the others as an int.
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
                    value = *reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
                else
                    std::memcpy(&value, CMSG_DATA(c), sizeof value);
                if (value < 0 || value > 255)
                    continue;
                const bool is_ttl = c->cmsg_type == IP_TTL || (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT);
                (is_ttl ? d.ttl : d.tclass) = static_cast<std::uint8_t>(value);
            }
#ifdef SO_TIMESTAMPNS
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                d.received = WallTime{} + std::chrono::duration_cast<WallTime::duration>(
                                              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
            }
#endif
        }
        return d;
    }
}

} // namespace corvane
