// BSD sockets. Every socket is non-blocking from birth; each operation waits with poll() up to
// the socket's time-out, so a time-out bounds each call as a whole, across EINTR and spurious
// wake-ups.
#include "core/platform/socket.h"

#include "core/platform/poll_items.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/platform/sockaddr_ip.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL; // a peer that has gone must not raise SIGPIPE
#else
constexpr int send_flags = 0;
#endif

IpEndpoint endpoint_of(const Ipv4Endpoint& e) { return {IpAddress::v4(e.address), e.port}; }

int af(IpFamily family) { return family == IpFamily::v6 ? AF_INET6 : AF_INET; }

// A deadline `seconds` from now; none (wait without limit) for a negative time-out.
struct Deadline {
    bool unlimited;
    Clock::time_point at;

    explicit Deadline(double seconds)
        : unlimited(seconds < 0),
          at(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds))) {}

    // Milliseconds for poll(), rounded up so that a wait never ends before the deadline.
    int poll_ms() const {
        if (unlimited)
            return -1;
        const auto left = at - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool passed() const { return !unlimited && Clock::now() >= at; }
};

// Waits until fd is ready for `events`. True when ready (or when poll reports an error
// condition, which the following call then reads); false when the deadline passed.
bool wait_ready(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, deadline.poll_ms());
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // let the operation itself report the failure
        if (deadline.passed())
            return false;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

std::intptr_t open_socket(int family, int type) {
    const int fd = ::socket(family, type, 0);
    if (fd < 0)
        return -1;
    const int fl = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return fd;
}

} // namespace

bool sockets_ready() { return true; }

std::size_t poll_sockets(std::span<PollItem> items, int timeout_ms) {
    const detail::PollBits bits{POLLIN, POLLOUT, POLLERR | POLLHUP};
    return detail::poll_items<pollfd>(items, timeout_ms, bits,
                                      [](pollfd* records, std::size_t count, int ms) {
                                          return ::poll(records, static_cast<nfds_t>(count), ms);
                                      });
}

std::optional<Ipv4Endpoint> resolve_ipv4(const std::string& host, long long port) {
    if (port < 0 || port > 65535)
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (host.empty() || host.find('\0') != std::string::npos ||
        ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::nullopt;
    Ipv4Endpoint e;
    e.address = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    e.port = static_cast<std::uint16_t>(port);
    ::freeaddrinfo(res);
    return e;
}

std::string ipv4_text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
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

Socket Socket::udp(IpFamily family) { return Socket(open_socket(af(family), SOCK_DGRAM), family); }
Socket Socket::tcp(IpFamily family) { return Socket(open_socket(af(family), SOCK_STREAM), family); }

bool Socket::valid() const { return handle_ >= 0; }

void Socket::close() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool Socket::bind_local(const std::string& local_ip) {
    if (!valid())
        return false;
    const auto e = resolve_ip(local_ip, 0, family_);
    if (!e)
        return false;
    const SockAddr sa = to_sockaddr(*e);
    return ::bind(static_cast<int>(handle_), sa.get(), sa.len) == 0;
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
    socklen_t len = sizeof sa;
    if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET)
        return std::nullopt;
    return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

std::optional<IpEndpoint> Socket::local_ip_endpoint() const {
    if (!valid())
        return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return std::nullopt;
    return from_sockaddr(ss);
}

bool Socket::send_to(std::string_view data, const Ipv4Endpoint& to) { return send_to(data, endpoint_of(to)); }

bool Socket::send_to(std::string_view data, const IpEndpoint& to) {
    if (!valid() || to.address.family() != family_)
        return false;
    const int fd = static_cast<int>(handle_);
    const SockAddr sa = to_sockaddr(to);
    const Deadline deadline(timeout_);
    for (;;) {
        const ssize_t n = ::sendto(fd, data.data(), data.size(), send_flags, sa.get(), sa.len);
        if (n >= 0)
            return static_cast<std::size_t>(n) == data.size();
        if (!would_block(errno) || !wait_ready(fd, POLLOUT, deadline))
            return false;
    }
}

RecvResult Socket::recv_from(std::size_t max_bytes) {
    if (!valid())
        return {RecvStatus::error, {}};
    const int fd = static_cast<int>(handle_);
    std::string buf(max_bytes, '\0');
    const Deadline deadline(timeout_);
    for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            buf.resize(static_cast<std::size_t>(n));
            return {RecvStatus::data, std::move(buf)};
        }
        if (!would_block(errno))
            return {RecvStatus::error, {}};
        if (!wait_ready(fd, POLLIN, deadline))
            return {RecvStatus::timeout, {}};
    }
}

bool Socket::connect(const Ipv4Endpoint& to, double timeout_seconds) {
    return connect(endpoint_of(to), timeout_seconds);
}

bool Socket::connect(const IpEndpoint& to, double timeout_seconds) {
    if (!valid() || to.address.family() != family_ || !(timeout_seconds >= 0) || timeout_seconds > 1e9)
        return false;
    const int fd = static_cast<int>(handle_);
    const SockAddr sa = to_sockaddr(to);
    if (::connect(fd, sa.get(), sa.len) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    const Deadline deadline(timeout_seconds);
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, deadline.poll_ms());
        if (r > 0)
            break;
        if (r < 0 && errno != EINTR)
            return false;
        if (deadline.passed())
            return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return false;
    return err == 0;
}

bool Socket::send_all(std::string_view data) {
    if (!valid())
        return false;
    const int fd = static_cast<int>(handle_);
    const Deadline deadline(timeout_);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, send_flags);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !would_block(errno))
            return false;
        if (!wait_ready(fd, POLLOUT, deadline))
            return false;
    }
    return true;
}

RecvResult Socket::recv(std::size_t max_bytes) {
    if (!valid())
        return {RecvStatus::error, {}};
    const int fd = static_cast<int>(handle_);
    std::string buf(max_bytes, '\0');
    const Deadline deadline(timeout_);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            return {RecvStatus::data, std::move(buf)};
        }
        if (n == 0)
            return {max_bytes == 0 ? RecvStatus::data : RecvStatus::closed, {}};
        if (!would_block(errno))
            return {RecvStatus::error, {}};
        if (!wait_ready(fd, POLLIN, deadline))
            return {RecvStatus::timeout, {}};
    }
}

bool Socket::shutdown_send() { return valid() && ::shutdown(static_cast<int>(handle_), SHUT_WR) == 0; }

} // namespace corvane
