/*
 * Wraps non-blocking TCP sockets, poll and a pipe behind the handle type and turns errno into a
 * small set of results. A server gets its listener from listen_tcp, sleeps in wait, then calls
 * accept_one, read_some or write_some on the sockets marked ready. Setup failures are thrown,
 * while failures on a running connection come back as values. A Waker's notify makes the read end
 * of its pipe readable, which ends a wait that includes it.
 */
#include "app/metrics/http_sockets.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace corvane::http_sockets {

Handle listen_tcp(const std::string& host, const std::string& service, int& port) {
    addrinfo hints{};
    // The numeric flags rule out any name lookup, so a name such as localhost is refused. An empty
    // host becomes null, which AI_PASSIVE turns into the wildcard address.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
        rc != 0)
        throw std::runtime_error(::gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::strerror(errno));
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::strerror(e));
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

Handle accept_one(Handle listener) {
    // NONE stands both for an empty queue and for a real error.
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return fd < 0 ? NONE : fd;
}

namespace {

long outcome(ssize_t n) {
    if (n >= 0)
        return static_cast<long>(n);
    // A count of 0 is passed on as it is; from recv it means that the peer has closed its side.
    return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

} // namespace

long read_some(Handle socket, char* buffer, std::size_t size) {
    ssize_t n;
    do
        n = ::recv(static_cast<int>(socket), buffer, size, 0);
    while (n < 0 && errno == EINTR);
    return outcome(n);
}

long write_some(Handle socket, const char* data, std::size_t size) {
    ssize_t n;
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
    // process. The count returned may be less than size.
    do
        n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return outcome(n);
}

void close(Handle socket) {
    if (socket != NONE)
        ::close(static_cast<int>(socket));
}

bool wait(std::vector<Waiting>& sockets, int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(sockets.size());
    for (const Waiting& w : sockets)
        fds.push_back(
            {static_cast<int>(w.socket),
             static_cast<short>(((w.want & READABLE) ? POLLIN : 0) | ((w.want & WRITABLE) ? POLLOUT : 0)),
             0});
    const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    // Entry i of fds belongs to sockets[i]. Errors and hang-ups count as ready too, so the next
    // read or write meets them.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        sockets[i].ready = rc > 0 && fds[i].revents ? READY : 0;
    // A signal only cuts the wait short: nothing is ready, but the call succeeds.
    return rc >= 0 || errno == EINTR;
}

Waker::Waker() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::strerror(errno));
    read_ = ends[0];
    write_ = ends[1];
}

Waker::~Waker() {
    close(read_);
    close(write_);
}

void Waker::notify() {
    const char byte = 1;
    (void)!::write(static_cast<int>(write_), &byte, 1);
}

} // namespace corvane::http_sockets
