#include "core/netconfig/network_apply.h"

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

ApplyOutcome apply_networks(const WinNetConfigurator& netcfg, const AppSettings& s) {
    ApplyOutcome out;
    out.title = APPLY_NETWORKS_TITLE;
    apply_one(netcfg, "Voice", s.voice_local_ip, s.voice_netmask, s.voice_gateway, s.voice_interface, out.errors);
    apply_one(netcfg, "Internet", s.internet_local_ip, s.internet_netmask, s.internet_gateway,
              s.internet_interface, out.errors);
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
