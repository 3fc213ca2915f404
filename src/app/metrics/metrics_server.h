// The HTTP server under the metrics endpoint. Our own code only routes (http_request.h) and
// authenticates (password_check.h); the server itself is GNU libmicrohttpd (metrics_server_mhd.cpp):
// IPv4 and IPv6, TLS through GnuTLS, an internal thread pool (epoll on Linux), limits on
// connections per address and in all, idle time-outs, and no SIGPIPE.
#pragma once

#include "app/metrics/web_config.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class MetricsServer {
public:
    // The body of GET /metrics, served without a copy: `text` stays valid while `owner` lives;
    // `gzip` when it is compressed (only when asked for).
    struct Body {
        std::shared_ptr<const void> owner;
        std::string_view text;
        bool gzip = false;
    };
    // Called on the server's threads, any number at once; `gzip_accepted` from Accept-Encoding.
    using Handler = std::function<Body(bool gzip_accepted)>;
    // One line for the operator (a web config re-read, or why it was not applied).
    using Log = std::function<void(const std::string&)>;

    virtual ~MetricsServer() = default;
    // The port bound.
    virtual int port() const = 0;
    virtual bool tls() const = 0;
};

// Listens on `address` ("127.0.0.1:9464", "[::1]:9464", "[::]:9464"; port 0 for any) and serves
// `web` at once. With `web_file`, the file it was read from, the server reads it again when it or
// the files it names change, and serves the new settings from then on (a file that cannot be
// applied is logged, and the settings before it stay). Throws std::runtime_error with the reason
// when it cannot listen or load the TLS files.
std::unique_ptr<MetricsServer> start_metrics_server(const std::string& address, const WebConfig& web,
                                                    const std::string& web_file,
                                                    MetricsServer::Handler metrics, MetricsServer::Log log);

} // namespace corvane
