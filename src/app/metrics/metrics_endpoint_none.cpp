/*
 * Ignores the address and the settings and returns a null endpoint with an error text.
 */
#include "app/metrics/metrics_endpoint.h"

namespace corvane {

MetricsStart start_metrics_endpoint(std::string_view, const MetricsConfig&) {
    return {nullptr, "Metrics endpoint: this build of Corvane has none (built without prometheus-cpp)"};
}

} // namespace corvane
