// In-path probes on Linux: the probes leave from a UDP socket bound to one port, and the reports
// come in on a raw ICMP socket (CAP_NET_RAW), filtered to time exceeded and unreachable and timed
// by the kernel (SO_TIMESTAMPNS) as they arrive. Without CAP_NET_RAW they come from the UDP
// socket's error queue (IP_RECVERR), which says who reported what, also timed by the kernel, but
// keeps no quoted header. Send times are read on the same clock just after the datagram was handed
// to the kernel.
#include "core/platform/path_probe.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {
namespace {

std::int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

class PosixPathSocket final : public PathSocket {
public:
    PosixPathSocket(int udp, int raw, std::uint16_t port, sockaddr_in target)
        : udp_(udp), raw_(raw), port_(port), target_(target) {}
    ~PosixPathSocket() override {
        ::close(udp_);
        if (raw_ >= 0)
            ::close(raw_);
    }

    bool quotes_header() const override { return raw_ >= 0; }

    std::uint16_t source_port() const override { return port_; }

    std::optional<std::int64_t> send(int ttl, const std::uint8_t* payload, std::size_t size) override {
        if (::setsockopt(udp_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
            return std::nullopt;
        const auto to = reinterpret_cast<const sockaddr*>(&target_);
        ssize_t n = ::sendto(udp_, payload, size, 0, to, sizeof target_);
        // With IP_RECVERR the report of an earlier probe comes back from the next send as its
        // error (which clears it), and that datagram was not sent: once more.
        if (n < 0 && raw_ < 0 && errno != EAGAIN && errno != EINTR)
            n = ::sendto(udp_, payload, size, 0, to, sizeof target_);
        if (n != static_cast<ssize_t>(size))
            return std::nullopt;
        return realtime_ns();
    }

    std::optional<PathReport> receive(int timeout_ms) override {
        if (raw_ < 0)
            return receive_error_queue(timeout_ms);
        pollfd p{raw_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0)
            return std::nullopt;
        PathReport r;
        r.bytes.resize(1500);
        sockaddr_in from{};
        iovec iov{r.bytes.data(), r.bytes.size()};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(raw_, &msg, MSG_DONTWAIT);
        if (n <= 0)
            return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        r.received_ns = realtime_ns();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                r.received_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
            }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.from = text;
        return r;
    }

private:
    std::optional<PathReport> receive_error_queue(int timeout_ms) {
        pollfd p{udp_, 0, 0}; // POLLERR is always reported
        if (::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0 || !(p.revents & POLLERR))
            return std::nullopt;
        PathReport r;
        r.from_error_queue = true;
        r.with_ip_header = false;
        r.bytes.resize(1500);
        sockaddr_in to{};
        iovec iov{r.bytes.data(), r.bytes.size()};
        alignas(cmsghdr) char control[512];
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(udp_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0)
            return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        r.received_ns = realtime_ns();
        bool icmp = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                r.received_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
            } else if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
                sock_extended_err e{};
                std::memcpy(&e, CMSG_DATA(c), sizeof e);
                if (e.ee_origin != SO_EE_ORIGIN_ICMP)
                    continue;
                icmp = true;
                r.type = e.ee_type;
                r.code = e.ee_code;
                sockaddr_in offender{};
                std::memcpy(&offender, reinterpret_cast<const unsigned char*>(CMSG_DATA(c)) + sizeof e,
                            sizeof offender);
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &offender.sin_addr, text, sizeof text);
                r.from = text;
            }
        }
        if (!icmp)
            return std::nullopt;
        return r;
    }

    const int udp_;
    const int raw_;
    const std::uint16_t port_;
    const sockaddr_in target_;
};

} // namespace

PathSocketResult open_path_socket(const PathSocketOptions& options) {
    PathSocketResult result;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.target.c_str(), &target.sin_addr) != 1) {
        result.why_not = "not an IPv4 address: " + options.target;
        return result;
    }
    // A raw socket where the process may open one; else (-1) the error queue.
    const int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int on = 1;
    if (raw >= 0) {
        // Only the reports that answer probes: time exceeded and destination unreachable.
        icmp_filter filter{};
        filter.data = ~((1u << ICMP_TIME_EXCEEDED) | (1u << ICMP_DEST_UNREACH));
        ::setsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
        ::setsockopt(raw, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    const auto close_raw = [raw] {
        if (raw >= 0)
            ::close(raw);
    };

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (udp < 0) {
        result.why_not = errno_text("UDP socket");
        close_raw();
        return result;
    }
    if (raw < 0 && (::setsockopt(udp, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
                    ::setsockopt(udp, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)) {
        result.why_not = errno_text("IP_RECVERR");
        ::close(udp);
        return result;
    }
    const int tos = options.traffic_class;
    if (::setsockopt(udp, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
        result.why_not = errno_text("IP_TOS");
        ::close(udp);
        close_raw();
        return result;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (options.source && ::inet_pton(AF_INET, options.source->c_str(), &local.sin_addr) != 1) {
        result.why_not = "not an IPv4 address: " + *options.source;
        ::close(udp);
        close_raw();
        return result;
    }
    socklen_t local_size = sizeof local;
    if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        result.why_not = errno_text("bind");
        ::close(udp);
        close_raw();
        return result;
    }
    result.socket = std::make_unique<PosixPathSocket>(udp, raw, ntohs(local.sin_port), target);
    return result;
}

} // namespace corvane
