// An IpEndpoint as the socket API's address structure and back, shared by the BSD-socket and the
// Winsock files: both define these structures alike. Include it after the platform's socket
// headers (<netinet/in.h> and <sys/socket.h>, or <winsock2.h> and <ws2tcpip.h>).
#pragma once

#include "core/platform/datagram.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace corvane {

// A socket address of either family and its length.
struct SockAddr {
    sockaddr_storage ss{};
    int len = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

inline SockAddr to_sockaddr(const IpEndpoint& e) {
    SockAddr out;
    if (e.address.is_v4()) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&out.ss);
        sa->sin_family = AF_INET;
        std::memcpy(&sa->sin_addr, e.address.bytes().data(), 4);
        sa->sin_port = htons(e.port);
        out.len = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out.ss);
        sa->sin6_family = AF_INET6;
        std::memcpy(&sa->sin6_addr, e.address.bytes().data(), 16);
        sa->sin6_port = htons(e.port);
        out.len = sizeof *sa;
    }
    return out;
}

// None for a family other than IPv4 and IPv6.
inline std::optional<IpEndpoint> from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &in->sin_addr, 4);
        return IpEndpoint{IpAddress::v4(b), ntohs(in->sin_port)};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in6->sin6_addr, 16);
        return IpEndpoint{IpAddress::v6(b), ntohs(in6->sin6_port)};
    }
    return std::nullopt;
}

inline std::optional<IpEndpoint> from_sockaddr(const sockaddr_storage& ss) {
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
}

} // namespace corvane
