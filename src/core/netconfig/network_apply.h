// Putting the local addresses of the two network profiles ("Voice", "Internet") onto their
// interfaces, and the texts and start-up decisions around it that need administrator rights.
// Runs on the calling (UI) thread and blocks on the configurator's commands.
#pragma once

#include "core/netconfig/net_configurator.h"
#include "core/settings/app_settings.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The option of the elevated restart, recognised only as a whole argument.
inline constexpr const char* AUTO_APPLY_NET_ARG = "--auto-apply-net";

inline constexpr const char* ADMIN_REQUIRED_TITLE = "Admin required";
inline constexpr const char* ADMIN_REQUIRED_QUESTION =
    "Applying IPs/routes needs Administrator rights.\nRestart the app as admin now?";
inline constexpr const char* APPLY_NETWORKS_TITLE = "Apply Networks";

// "Could not restart as admin: {e}"
std::string elevate_failed_text(const std::string& error);

// One profile: its status lines go through the configurator's _status, its errors are appended
// to `errors` in the order they arise.
void apply_one(const WinNetConfigurator& netcfg, const std::string& label, const std::string& ip,
               const std::string& mask, const std::string& gw, const std::string& iface,
               std::vector<std::string>& errors);

// A profile's IPv6 part, after its IPv4 part: the address (voice_local_ip6, "2001:db8:1::10/64")
// onto the interface and, with a gateway, the default route ::/0 through it there. Nothing when
// the profile has no IPv6 address. An interface missing is said once for the profile.
void apply_one_ipv6(const WinNetConfigurator& netcfg, const std::string& label, const std::string& ip6,
                    const std::string& gw6, const std::string& iface, std::vector<std::string>& errors);

// Why a profile's IPv6 fields cannot be kept, as one line naming the profile ("Voice: ..."), or
// none when they can: a bad address or gateway, a gateway without the address it serves, a
// link-local gateway without the interface it is reached on.
std::optional<std::string> ipv6_profile_error(const std::string& label, const std::string& ip6,
                                              const std::string& gw6, const std::string& iface);

// The box that reports an application: an error box listing what failed, or the information box.
struct ApplyOutcome {
    bool failed = false;
    std::string title; // "Apply Networks"
    std::string text;
    std::vector<std::string> errors;
};

// Voice first, then Internet whatever Voice gave.
ApplyOutcome apply_networks(const WinNetConfigurator& netcfg, const AppSettings& settings);

// Whether the command line (without the program name) holds "--auto-apply-net" as a whole argument.
bool has_auto_apply_net(const std::vector<std::string>& args);

// Whether the window opens the settings dialog before its first tick: only after an elevated
// restart that did get the rights.
bool opens_settings_at_startup(bool auto_apply_net, const std::function<bool()>& has_admin = is_admin);

} // namespace corvane
