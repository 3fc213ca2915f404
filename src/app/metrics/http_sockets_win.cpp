// Winsock, started once per process on first use. WSAPoll waits on the connections: its fault
// (a refused connect never reported) concerns clients, not a server.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "app/metrics/http_sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace corvane::http_sockets {
namespace {

void start_winsock() {
    // The static initialiser runs once even when several threads arrive together. A failed start
    // is remembered, so later calls throw as well.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!ok)
        throw std::runtime_error("Winsock cannot be started");
}

SOCKET as_socket(Handle h) {
    return static_cast<SOCKET>(h);
}

// Reads the last Winsock error, so it has to be called before any other socket call can replace
// that value.
std::runtime_error failure(const char* what) {
    return std::runtime_error(std::string(what) + " failed (Winsock error " +
                              std::to_string(WSAGetLastError()) + ")");
}

bool make_non_blocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

long outcome(int n) {
    // Winsock calls return -1 on error. A 0 from recv means that the peer has closed its side, and
    // it is passed on as a count.
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? WOULD_BLOCK : FAILED;
}

} // namespace

Handle listen_tcp(const std::string& host, const std::string& service, int& port) {
    // Comes first because getaddrinfo itself needs Winsock to be running.
    start_winsock();
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0)
        throw std::runtime_error("not a numeric address and port: " + host + ":" + service);
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    const SOCKET s = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        throw failure("socket");
    // Another program must not take over the port while this one listens.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // The chain stops at the first step that fails, and the message says "listen" for all three. A
    // port already in use reads "listen failed (Winsock error 10048)".
    if (!make_non_blocking(s) || ::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0 ||
        ::listen(s, 128) != 0) {
        // Built before closesocket, which could change the last error.
        const auto error = failure("listen");
        ::closesocket(s);
        throw error;
    }
    sockaddr_storage bound{};
    int len = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    // Read back from the socket, so that a request for port 0 reports the port the system picked.
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return static_cast<Handle>(s);
}

Handle accept_one(Handle listener) {
    const SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return NONE;
    // A connection left in blocking mode could stall the thread that serves the others, so it is
    // dropped instead.
    if (!make_non_blocking(s)) {
        ::closesocket(s);
        return NONE;
    }
    return static_cast<Handle>(s);
}

long read_some(Handle socket, char* buffer, std::size_t size) {
    // Winsock takes the length as an int. The cap of 1 << 30 bytes keeps a larger size from
    // turning negative, and the caller sees a short count and can go on from there.
    return outcome(
        ::recv(as_socket(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0));
}

long write_some(Handle socket, const char* data, std::size_t size) {
    return outcome(
        ::send(as_socket(socket), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0));
}

void close(Handle socket) {
    if (socket != NONE)
        ::closesocket(as_socket(socket));
}

bool wait(std::vector<Waiting>& sockets, int timeout_ms) {
    std::vector<WSAPOLLFD> fds;
    fds.reserve(sockets.size());
    for (const Waiting& w : sockets)
        fds.push_back({as_socket(w.socket),
                       static_cast<short>(((w.want & READABLE) ? POLLRDNORM : 0) |
                                          ((w.want & WRITABLE) ? POLLWRNORM : 0)),
                       0});
    const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    // Results match sockets by index. An error or hang-up sets revents without being asked for and
    // counts as ready, so the next read or write reports it.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        sockets[i].ready = rc > 0 && fds[i].revents ? READY : 0;
    return rc >= 0;
}

// Winsock has no pipe that WSAPoll can wait on: a datagram sent to a socket on the loopback.
Waker::Waker() {
    start_winsock();
    const SOCKET r = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const SOCKET w = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Stored before the checks, so that the failure branch can release both through close.
    read_ = static_cast<Handle>(r);
    write_ = static_cast<Handle>(w);
    // The port stays 0, so bind picks a free one. getsockname then writes that port into the same
    // structure, and connect aims the sending socket at it; the three calls depend on this order.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    if (r == INVALID_SOCKET || w == INVALID_SOCKET || ::bind(r, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::getsockname(r, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        ::connect(w, reinterpret_cast<sockaddr*>(&at), len) != 0 || !make_non_blocking(r)) {
        // The destructor does not run when a constructor throws, so both sockets are closed here,
        // after the error text has been taken.
        const auto error = failure("the wake-up socket");
        close(read_);
        close(write_);
        throw error;
    }
}

Waker::~Waker() {
    close(read_);
    close(write_);
}

void Waker::notify() {
    // The sending socket is already connected, so no address is needed. One datagram is enough to
    // make read_ readable.
    const char byte = 1;
    ::send(as_socket(write_), &byte, 1, 0);
}

} // namespace corvane::http_sockets
