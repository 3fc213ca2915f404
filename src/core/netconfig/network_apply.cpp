#include "core/netconfig/network_apply.h"

#include "core/platform/ip_address.h"

#include <algorithm>

namespace corvane {

std::string elevate_failed_text(const std::string& error) { return "Could not restart as admin: " + error; }

void apply_one(const WinNetConfigurator& netcfg, const std::string& label, const std::string& ip,
               const std::string& mask, const std::string& gw, const std::string& iface,
               std::vector<std::string>& errors) {
    if (ip.empty()) {
        netcfg._status(label + ": no IP provided; skipping.");
        return;
    }
    if (iface.empty()) {
        errors.push_back(label + ": choose an Interface.");
        return;
    }
    if (netcfg.ensure_ip_on_interface(iface, ip, mask.empty() ? "255.255.255.0" : mask))
        netcfg._status(label + ": IP ensured on " + iface + ".");
    else
        errors.push_back(label + ": failed to add IP " + ip + " on " + iface + ".");
    // Host routes are added per target later; they will need the interface's index.
    if (!gw.empty()) {
        const auto index = netcfg.find_ifindex(iface);
        if (!index || *index == 0)
            errors.push_back(label + ": could not resolve IF index for " + iface + ".");
    }
}

std::optional<std::string> ipv6_profile_error(const std::string& label, const std::string& ip6,
                                              const std::string& gw6, const std::string& iface) {
    if (!ip6.empty())
        if (const auto why = ipv6_local_error(ip6))
            return label + ": the IPv6 address takes " + *why + ", not '" + ip6 + "'.";
    if (gw6.empty())
        return std::nullopt;
    const auto gateway = ipv6_gateway(gw6);
    if (!gateway)
        return label + ": the IPv6 gateway takes an IPv6 address such as fe80::1, not '" + gw6 + "'.";
    if (ip6.empty())
        return label + ": an IPv6 gateway needs the network's IPv6 address.";
    if (IpAddress::parse(*gateway)->is_link_local() && iface.empty())
        return label + ": a link-local IPv6 gateway needs the Interface it is reached on.";
    return std::nullopt;
}

void apply_one_ipv6(const WinNetConfigurator& netcfg, const std::string& label, const std::string& ip6,
                    const std::string& gw6, const std::string& iface, std::vector<std::string>& errors) {
    if (ip6.empty())
        return;
    if (iface.empty()) {
        const std::string missing = label + ": choose an Interface.";
        if (std::find(errors.begin(), errors.end(), missing) == errors.end())
            errors.push_back(missing);
        return;
    }
    const auto local = ipv6_local(ip6);
    if (!local) {
        errors.push_back(label + ": " + ip6 + " is no IPv6 address with a prefix length.");
        return;
    }
    if (netcfg.ensure_ip6_on_interface(iface, local->address, local->prefix))
        netcfg._status(label + ": IPv6 address ensured on " + iface + ".");
    else
        errors.push_back(label + ": failed to add IPv6 " + local->address + " on " + iface + ".");
    if (gw6.empty())
        return;
    const auto gateway = ipv6_gateway(gw6);
    if (!gateway)
        errors.push_back(label + ": " + gw6 + " is no IPv6 gateway.");
    else if (!netcfg.ensure_default_route6(*gateway, iface))
        errors.push_back(label + ": failed to add IPv6 route ::/0 via " + *gateway + " on " + iface + ".");
}

ApplyOutcome apply_networks(const WinNetConfigurator& netcfg, const AppSettings& s) {
    ApplyOutcome out;
    out.title = APPLY_NETWORKS_TITLE;
    apply_one(netcfg, "Voice", s.voice_local_ip, s.voice_netmask, s.voice_gateway, s.voice_interface, out.errors);
    apply_one_ipv6(netcfg, "Voice", s.voice_local_ip6, s.voice_gateway6, s.voice_interface, out.errors);
    apply_one(netcfg, "Internet", s.internet_local_ip, s.internet_netmask, s.internet_gateway,
              s.internet_interface, out.errors);
    apply_one_ipv6(netcfg, "Internet", s.internet_local_ip6, s.internet_gateway6, s.internet_interface,
                   out.errors);
    if (!out.errors.empty()) {
        out.failed = true;
        out.text = "Some items failed:\n";
        for (const auto& e : out.errors)
            out.text += "\n" + e;
    } else {
        out.text = "Network IP configuration applied.\n"
                   "Host routes will be created automatically per target when you Start monitoring.";
    }
    return out;
}

bool has_auto_apply_net(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), AUTO_APPLY_NET_ARG) != args.end();
}

bool opens_settings_at_startup(bool auto_apply_net, const std::function<bool()>& has_admin) {
    return auto_apply_net && has_admin();
}

} // namespace corvane
