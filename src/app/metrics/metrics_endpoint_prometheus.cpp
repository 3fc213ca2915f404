#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/metrics_exporter.h"
#include "app/metrics/metrics_server.h"

#include <exception>
#include <iostream>

namespace corvane {

namespace {

class PrometheusEndpoint final : public MetricsEndpoint {
public:
    PrometheusEndpoint(const std::string& address, const MetricsConfig& config, const WebConfig& web)
        : exporter_(std::make_shared<MetricsExporter>(CORVANE_VERSION, config.buckets, CORVANE_REVISION,
                                                      config.histograms)),
          server_(start_metrics_server(
              address, web, config.web_config_file,
              [exporter = exporter_](bool gzip_accepted) {
                  auto rendering = exporter->rendering();
                  MetricsServer::Body body{rendering, rendering->text(), false};
                  if (gzip_accepted && gzip_available()) {
                      body.text = rendering->gzip();
                      body.gzip = true;
                  }
                  return body;
              },
              config.log ? config.log : [](const std::string& line) { std::cerr << line << std::endl; })),
          host_(address.substr(0, address.rfind(':'))) {}

    std::shared_ptr<MetricsSink> sink() const override { return exporter_; }

    std::string url() const override {
        return std::string(server_->tls() ? "https" : "http") + "://" + host_ + ":" +
               std::to_string(server_->port()) + "/metrics";
    }

private:
    // Declared first, so that the server stops before the exporter it reads goes away.
    const std::shared_ptr<MetricsExporter> exporter_;
    const std::unique_ptr<MetricsServer> server_;
    const std::string host_;
};

} // namespace

MetricsStart start_metrics_endpoint(std::string_view listen, const MetricsConfig& config) {
    const auto address = metrics_bind_address(listen);
    if (!address)
        return {nullptr, "Metrics endpoint: not a PORT or HOST:PORT with an IPv4 address or a bracketed IPv6 "
                         "address: '" +
                             std::string(listen) + "'"};
    WebConfig web;
    if (!config.web_config_file.empty()) {
        WebConfigRead read = read_web_config(config.web_config_file);
        if (!read.error.empty())
            return {nullptr, "Metrics endpoint: " + read.error};
        web = std::move(read.config);
    }
    if (const std::string warning = metrics_exposure_warning(*address, web.serves_tls(), !web.users.empty());
        !warning.empty())
        std::cerr << warning << std::endl;
    try {
        return {std::make_unique<PrometheusEndpoint>(*address, config, web), {}};
    } catch (const std::exception& e) {
        return {nullptr, "Metrics endpoint: cannot listen on " + *address + ": " + e.what()};
    }
}

} // namespace corvane
