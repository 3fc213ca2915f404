#include "core/platform/datagram.h"

#include <charconv>

namespace corvane {

std::string IpEndpoint::text() const {
    return address.host_text() + ":" + std::to_string(port);
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text,
                                                                     std::uint16_t default_port) {
    std::string_view host = text;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':'))
                return std::nullopt;
            port_text = rest.substr(1);
            if (port_text.empty())
                return std::nullopt;
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        // Two colons or more: a bare IPv6 literal, which carries no port.
        if (text.find(':', colon + 1) == std::string_view::npos) {
            host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
            if (port_text.empty())
                return std::nullopt;
        }
    }
    if (host.empty())
        return std::nullopt;
    std::uint16_t port = default_port;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value < 1 || value > 65535)
            return std::nullopt;
        port = static_cast<std::uint16_t>(value);
    }
    return std::pair{std::string(host), port};
}

} // namespace corvane
