#include "core/platform/socket.h"

#include "core/platform/resolve.h"

namespace corvane {

std::optional<IpEndpoint> resolve_ip(const std::string& host, long long port, std::optional<IpFamily> family) {
    if (port < 0 || port > 65535)
        return std::nullopt;
    if (const auto literal = IpAddress::parse(host)) {
        if (family && literal->family() != *family)
            return std::nullopt;
        return IpEndpoint{*literal, static_cast<std::uint16_t>(port)};
    }
    const FamilyChoice choice = !family                    ? FamilyChoice::automatic
                                : *family == IpFamily::v6 ? FamilyChoice::v6
                                                          : FamilyChoice::v4;
    const std::vector<IpAddress> found = resolve_host(host, choice);
    if (found.empty())
        return std::nullopt;
    return IpEndpoint{found.front(), static_cast<std::uint16_t>(port)};
}

} // namespace corvane
