#include "core/platform/probe_marking.h"

#include <atomic>

namespace corvane {
namespace {
std::atomic<std::uint8_t> g_traffic_class{0};
} // namespace

void set_probe_traffic_class(std::uint8_t traffic_class) { g_traffic_class.store(traffic_class); }

std::uint8_t probe_traffic_class() { return g_traffic_class.load(); }

} // namespace corvane
