#include "core/probing/watch_workspace.h"

#include <algorithm>

namespace corvane {

WorkspaceTarget workspace_entry(const std::string& key, const TargetWatch& tw, std::int64_t hyst_n,
                                std::int64_t hyst_k, std::int64_t cooldown, bool running) {
    WorkspaceTarget t;
    t.key = key;
    t.host = tw.target;
    t.alert_hop = tw.alert_hop_num;
    t.threshold = tw.alert_threshold;
    t.window = tw.window;
    t.interval = tw.interval;
    t.hyst_n = hyst_n;
    t.hyst_k = hyst_k;
    t.cooldown = cooldown;
    t.network = tw.network_choice;
    t.family = family_choice_text(tw.family);
    t.sip_enabled = tw.sip_enabled;
    t.sip_server = tw.sip_server_ip;
    t.sip_ports = tw.sip_ports;
    t.sip_proto = tw.sip_proto;
    t.running = running;
    return t;
}

void apply_workspace_entry(const WorkspaceTarget& t, TargetWatch& tw) {
    tw.alert_hop_num = t.alert_hop;
    tw.alert_threshold = std::clamp(t.threshold, 0.0, 100.0);
    tw.window = std::max<std::int64_t>(5, t.window);
    tw.interval = std::max(0.2, t.interval);
    tw.network_choice = t.network == "Voice" || t.network == "Internet" ? t.network : "Auto";
    // Only the three texts; anything else (or a command line's "6") leaves it to the system.
    tw.family = t.family == "IPv4"   ? FamilyChoice::v4
                : t.family == "IPv6" ? FamilyChoice::v6
                                     : FamilyChoice::automatic;
    tw.sip_enabled = t.sip_enabled;
    tw.sip_server_ip = t.sip_server;
    tw.sip_ports = t.sip_ports;
    if (t.sip_proto == "UDP" || t.sip_proto == "TCP" || t.sip_proto == "Both")
        tw.sip_proto = t.sip_proto;
}

} // namespace corvane
