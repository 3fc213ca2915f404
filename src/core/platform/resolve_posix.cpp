#include "core/platform/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/platform/sockaddr_ip.h"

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
        const auto e = from_sockaddr(ai->ai_addr);
        if (!e)
            continue;
        const IpAddress& a = e->address;
        if (std::find(found.begin(), found.end(), a) == found.end())
            found.push_back(a);
    }
    ::freeaddrinfo(res);
    return found;
}

} // namespace corvane
