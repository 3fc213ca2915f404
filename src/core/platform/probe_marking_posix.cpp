#include "core/platform/probe_marking.h"

namespace corvane {

std::optional<std::string> native_marking_unavailable() { return std::nullopt; }

} // namespace corvane
