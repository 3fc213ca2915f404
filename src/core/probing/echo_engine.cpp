#include "core/probing/echo_engine.h"

#include <cstdlib>

namespace corvane {

std::string wanted_probe_engine(const std::string& setting, const std::optional<std::string>& override) {
    if (override)
        return *override;
    if (const char* env = std::getenv(PROBE_ENGINE_ENV); env && is_probe_engine(env))
        return env;
    return setting;
}

std::string native_fallback_text(const std::string& why_not) {
    return "Native ICMP unavailable: " + why_not + "; probing with the system ping.";
}

ProbeEngine open_probe_engine(const std::string& wanted) {
    if (wanted != PROBE_ENGINE_NATIVE)
        return {};
    IcmpOpenResult r = open_icmp_engine();
    if (!r.engine)
        return {nullptr, native_fallback_text(r.why_not)};
    return {std::move(r.engine), {}};
}

} // namespace corvane
