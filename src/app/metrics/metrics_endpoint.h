// The metrics endpoint of `corvane-cli monitor --metrics-listen` and of the window
// (CORVANE_METRICS_LISTEN): an HTTP server on threads of its own that answers GET /metrics in the
// Prometheus text format with what the session published at its latest tick.
//
// With prometheus-cpp the endpoint is metrics_endpoint_prometheus.cpp; a build without it links
// metrics_endpoint_none.cpp, whose start always fails with a reason. The address rules below are
// the same for both.
#pragma once

#include "core/session/metrics_sink.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr const char* METRICS_LISTEN_ENV = "CORVANE_METRICS_LISTEN";
// The window's --web.config.file and --metrics-buckets.
inline constexpr const char* METRICS_WEB_CONFIG_ENV = "CORVANE_METRICS_WEB_CONFIG";
inline constexpr const char* METRICS_BUCKETS_ENV = "CORVANE_METRICS_BUCKETS";

// The address to bind for a --metrics-listen value: a bare port binds loopback only
// ("9464" -> "127.0.0.1:9464"); "HOST:PORT" binds HOST, an IPv4 address, a bracketed IPv6 address
// ("[::1]:9464") or "localhost" ("0.0.0.0:9464" or "[::]:9464" listens everywhere, only when so
// given). Port 0 takes any free port. Absent when malformed.
std::optional<std::string> metrics_bind_address(std::string_view listen);

// The line to print when the endpoint at `bind_address` (as metrics_bind_address gives it) can be
// reached beyond loopback without TLS or without authentication; empty otherwise.
std::string metrics_exposure_warning(std::string_view bind_address, bool tls, bool authentication);

// The upper bounds of the reply-time buckets for a --metrics-buckets value: milliseconds,
// ascending, separated by commas ("1,5,10,20,50,100,250,900"), as seconds. Absent when malformed.
std::optional<std::vector<double>> metrics_buckets(std::string_view text);

// all: every hop has a reply-time histogram; key_hops: only each target's destination and alert hop.
enum class MetricsHistograms { all, key_hops };

// The scope for a --metrics-histograms value ("all", "key-hops"); absent for anything else.
std::optional<MetricsHistograms> metrics_histograms(std::string_view text);

// How the endpoint serves, besides its address.
struct MetricsConfig {
    std::vector<double> buckets; // reply-time bucket bounds in seconds; empty: the default layout
    // Which hops have a reply-time histogram (--metrics-histograms all|key-hops).
    MetricsHistograms histograms = MetricsHistograms::all;
    std::string web_config_file; // TLS and basic authentication (web_config.h); empty: plain HTTP to all
    // Where the lines of a web config read again while serving go; unset: standard error.
    std::function<void(const std::string&)> log;
};

class MetricsEndpoint {
public:
    virtual ~MetricsEndpoint() = default;
    // What the session publishes to (MonitorSession::set_metrics_sink).
    virtual std::shared_ptr<MetricsSink> sink() const = 0;
    // The URL being served, with the port actually bound.
    virtual std::string url() const = 0;
};

struct MetricsStart {
    std::unique_ptr<MetricsEndpoint> endpoint; // null on failure
    std::string error;                         // why, on failure
};

// Starts serving at once. Fails for a malformed address, an address that cannot be bound, or a
// build without the endpoint.
MetricsStart start_metrics_endpoint(std::string_view listen, const MetricsConfig& config = {});

} // namespace corvane
