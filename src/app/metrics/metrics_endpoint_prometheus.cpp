#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/metrics_exporter.h"

#include <prometheus/exposer.h>

#include <exception>

namespace corvane {

namespace {

// A handful of worker threads, and a stalled client is dropped after a few seconds: a stuck
// scraper holds one worker for that long and nothing else.
constexpr const char* WORKER_THREADS = "4";
constexpr const char* REQUEST_TIMEOUT_MS = "5000";

class PrometheusEndpoint final : public MetricsEndpoint {
public:
    explicit PrometheusEndpoint(const std::string& address)
        : exposer_({"listening_ports", address, "num_threads", WORKER_THREADS, "request_timeout_ms",
                    REQUEST_TIMEOUT_MS}),
          host_(address.substr(0, address.rfind(':'))) {
        exposer_.RegisterCollectable(exporter_);
    }

    std::shared_ptr<MetricsSink> sink() const override { return exporter_; }

    std::string url() const override {
        const auto ports = exposer_.GetListeningPorts();
        return "http://" + host_ + ":" + (ports.empty() ? std::string("?") : std::to_string(ports.front())) +
               "/metrics";
    }

private:
    // Declared first, so that the server stops before the exporter it reads goes away.
    const std::shared_ptr<MetricsExporter> exporter_ = std::make_shared<MetricsExporter>();
    prometheus::Exposer exposer_;
    const std::string host_;
};

} // namespace

MetricsStart start_metrics_endpoint(std::string_view listen) {
    const auto address = metrics_bind_address(listen);
    if (!address)
        return {nullptr, "Metrics endpoint: not a PORT or HOST:PORT with an IPv4 address: '" + std::string(listen) +
                             "'"};
    try {
        return {std::make_unique<PrometheusEndpoint>(*address), {}};
    } catch (const std::exception& e) {
        return {nullptr, "Metrics endpoint: cannot listen on " + *address + ": " + e.what()};
    }
}

} // namespace corvane
