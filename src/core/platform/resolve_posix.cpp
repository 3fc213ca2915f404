#include "core/platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {

std::vector<IpAddress> resolve_host(const std::string& host, FamilyChoice choice) {
    std::vector<IpAddress> found;
    if (host.empty() || host.find('\0') != std::string::npos)
        return found;
    addrinfo hints{};
    hints.ai_family = choice == FamilyChoice::v4   ? AF_INET
                      : choice == FamilyChoice::v6 ? AF_INET6
                                                   : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address, not one per socket type
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0)
        return found;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
            a = IpAddress::v4(b);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
            a = IpAddress::v6(b);
        } else {
            continue;
        }
        if (std::find(found.begin(), found.end(), a) == found.end())
            found.push_back(a);
    }
    ::freeaddrinfo(res);
    return found;
}

} // namespace corvane
