#include "app/metrics/metrics_endpoint.h"

#include "core/probing/address.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace corvane {

namespace {

bool valid_port(std::string_view text) {
    unsigned port = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size() && port <= 65535;
}

// "[::1]", "[2001:db8::7]", "[::ffff:192.0.2.1]": the shape of one; the system's parser, as the
// endpoint binds, turns away what only looks like one.
bool is_bracketed_ipv6(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    const bool digits = std::all_of(inner.begin(), inner.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
    return digits &&
           (inner.find("::") != std::string_view::npos || std::count(inner.begin(), inner.end(), ':') == 7);
}

} // namespace

std::optional<std::string> metrics_bind_address(std::string_view listen) {
    const auto colon = listen.rfind(':');
    std::string host = colon == std::string_view::npos ? "127.0.0.1" : std::string(listen.substr(0, colon));
    const std::string_view port = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
    if (host == "localhost")
        host = "127.0.0.1";
    if (!valid_port(port) || !(is_ipv4_literal(host) || is_bracketed_ipv6(host)))
        return std::nullopt;
    return host + ":" + std::string(port);
}

std::string metrics_exposure_warning(std::string_view bind_address, bool tls, bool authentication) {
    const std::string_view host = bind_address.substr(0, bind_address.rfind(':'));
    const bool loopback = host.substr(0, 4) == "127." || host == "[::1]" || host.substr(0, 12) == "[::ffff:127.";
    if (loopback || (tls && authentication))
        return {};
    const char* missing = !tls && !authentication ? "TLS or authentication" : !tls ? "TLS" : "authentication";
    return "Warning: the metrics endpoint listens on " + std::string(bind_address) + " beyond loopback without " +
           missing + " (--web.config.file): whoever reaches the port can read the metrics";
}

std::optional<std::vector<double>> metrics_buckets(std::string_view text) {
    std::vector<double> bounds;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        double ms = 0;
        const auto res = std::from_chars(item.data(), item.data() + item.size(), ms);
        if (item.empty() || res.ec != std::errc() || res.ptr != item.data() + item.size() ||
            !std::isfinite(ms) || ms <= 0 || (!bounds.empty() && ms / 1000.0 <= bounds.back()))
            return std::nullopt;
        bounds.push_back(ms / 1000.0);
        if (comma == std::string_view::npos)
            return bounds;
        text.remove_prefix(comma + 1);
    }
}

std::optional<MetricsHistograms> metrics_histograms(std::string_view text) {
    if (text == "all")
        return MetricsHistograms::all;
    if (text == "key-hops")
        return MetricsHistograms::key_hops;
    return std::nullopt;
}

} // namespace corvane
