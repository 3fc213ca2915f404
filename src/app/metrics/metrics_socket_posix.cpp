/*
 * Turns an address string into the sockaddr to bind, copies and closes listening sockets, and
 * picks epoll, all through plain POSIX calls that share no state.
 */
#include "app/metrics/metrics_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace corvane {

ListenAddress listen_address(const std::string& address) {
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9464"
    // gives "[::1]" and 9464, and the brackets then select IPv6.
    const auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
    ListenAddress out;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
            throw std::runtime_error("not an IPv6 address");
        out.ipv6 = true;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address");
    }
    return out;
}

MHD_socket duplicate_socket(MHD_socket socket) {
    // The copy closes on exec, so child programs do not inherit it. Closing either descriptor
    // leaves the socket open through the other.
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? MHD_INVALID_SOCKET : copy;
}

void close_socket(MHD_socket socket) {
    if (socket != MHD_INVALID_SOCKET)
        ::close(socket);
}

unsigned polling_flags() {
    return MHD_USE_EPOLL;
}

} // namespace corvane
