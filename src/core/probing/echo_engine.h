// The probe engine of hop monitors: "system" runs the system's ping tool once per round (through
// the command runner and the tool dialect); "native" sends and receives ICMP echo itself
// (core/platform/icmp.h). Samples, windows and everything that reads them are the same for both.
// Thread-safe: these functions keep no state.
#pragma once

#include "core/platform/icmp.h"
#include "core/settings/app_settings.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane {

// The environment variable that overrides the setting.
inline constexpr const char* PROBE_ENGINE_ENV = "CORVANE_PROBE_ENGINE";
// What the Start status line ends with while the native engine probes.
inline constexpr const char* NATIVE_ENGINE_SUFFIX = " \u00b7 native ICMP";

// The engine asked for: `override` when given (a command-line option), else
// CORVANE_PROBE_ENGINE when it names an engine, else the setting.
std::string wanted_probe_engine(const std::string& setting, const std::optional<std::string>& override = {});

// The engine that probes: the native engine when asked for and available, else null (system). When
// native was asked for and is not available, `fallback` is the status line that says why.
struct ProbeEngine {
    std::shared_ptr<IcmpEngine> native;
    std::string fallback;
};
ProbeEngine open_probe_engine(const std::string& wanted);

// The status line of a native engine that cannot run here.
std::string native_fallback_text(const std::string& why_not);

} // namespace corvane
