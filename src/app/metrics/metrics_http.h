// The HTTP server under the metrics endpoint: one thread polls every connection, so clients that
// connect and stall, or send half a request, hold up no scrape. Each connection answers one request
// and closes; one that has not sent its request within a few seconds is dropped, and when too many
// are open the oldest goes first. TLS (OpenSSL) and basic authentication come from a WebConfig.
#pragma once

#include "app/metrics/web_config.h"

#include <functional>
#include <memory>
#include <string>

namespace corvane {

class MetricsHttpServer {
public:
    // The body of GET /metrics; called on the server's thread.
    using Handler = std::function<std::string()>;

    // Listens on `address` ("127.0.0.1:9464", "[::1]:9464"; port 0 for any) and serves at once.
    // Throws std::runtime_error with the reason when it cannot listen or load the TLS files.
    MetricsHttpServer(const std::string& address, const WebConfig& web, Handler metrics);
    ~MetricsHttpServer();
    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    // The port bound.
    int port() const;
    bool tls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvane
