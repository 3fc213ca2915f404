#include "app/metrics/metrics_endpoint.h"

#include "core/probing/address.h"

#include <charconv>

namespace corvane {

namespace {

bool valid_port(std::string_view text) {
    unsigned port = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size() && port <= 65535;
}

} // namespace

std::optional<std::string> metrics_bind_address(std::string_view listen) {
    const auto colon = listen.rfind(':');
    std::string host = colon == std::string_view::npos ? "127.0.0.1" : std::string(listen.substr(0, colon));
    const std::string_view port = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
    if (host == "localhost")
        host = "127.0.0.1";
    if (!valid_port(port) || !is_ipv4_literal(host))
        return std::nullopt;
    return host + ":" + std::string(port);
}

} // namespace corvane
