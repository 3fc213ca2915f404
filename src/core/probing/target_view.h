// A target as the once-a-second passes see it: plain values copied from a target watch at one
// moment (its path, the statistics of each running monitor and probe, its alert parameters).
// Values only; safe to hand between threads once built.
#pragma once

#include "core/probing/sip_service.h"

#include "core/probing/hop_info.h"
#include "core/probing/whois_info.h"
#include "core/probing/window_stats.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct TargetVerdict; // path_verdict.h
struct ClassView;     // class_probe.h

// A copy of a target's ASN records by hop address, taken when the view is made.
using WhoisMap = std::map<std::string, WhoisInfo>;

// One running hop monitor.
struct HopView {
    HopInfo hop;
    ProbeStats stats;
    std::shared_ptr<const WhoisInfo> whois; // the monitor's own lookup result; null until it finished
};

// One running SIP probe.
struct SipView {
    // A constructor, so that the four fields of an OPTIONS probe stay a complete initialiser.
    SipView(std::string server_ip = {}, int port = 0, std::string proto = {}, ProbeStats stats = {},
            std::string kind = {}, std::optional<SipServiceFigures> figures = std::nullopt)
        : server_ip(std::move(server_ip)), port(port), proto(std::move(proto)), stats(std::move(stats)),
          kind(std::move(kind)), figures(std::move(figures)) {}

    std::string server_ip; // the server as configured
    int port = 0;
    std::string proto; // "UDP" or "TCP"; a registration's or call's "UDP register", "TLS call"
    ProbeStats stats;  // with last_status
    // A registration's or call's: "register" or "call", and its latest figures; empty for OPTIONS.
    std::string kind;
    std::optional<SipServiceFigures> figures;
};

struct TargetView {
    std::string key;  // the target key, for example "8.8.8.8 [1]"
    std::string host; // the address or name as typed, for example "8.8.8.8"
    bool running = false;
    std::vector<HopInfo> hops;             // the discovered path, in trace order
    std::vector<HopView> monitors;         // hop monitors in path order; empty when not running
    std::vector<SipView> sip_monitors;     // SIP probes in their order; empty when not running
    std::optional<int> alert_hop_num;      // hop whose loss raises alerts; none or 0 for none
    double alert_threshold = 10.0;         // loss percentage
    std::optional<double> alert_p95_ms;    // alert when the alert hop's p95 is above; none: off
    std::optional<double> alert_jitter_ms; // alert when the alert hop's jitter is above; none: off
    std::optional<double> alert_mos;       // alert when the alert hop's MOS is below; none: off
    std::int64_t window = 60;              // pings per statistics window
    std::string sip_server_ip;
    std::string network_choice = "Auto";         // "Auto", "Voice" or "Internet"
    std::shared_ptr<const WhoisMap> whois_cache; // null when empty
    std::int64_t path_changes = 0;               // route changes followed since the target was added
    std::string source_not_local;                // the start's source address when it is on no interface here
    std::shared_ptr<const TargetVerdict> verdict; // path loss, marks and MOS; null until judged
    // The in-path probes of the voice class, apart from the hop monitors' echo figures; null while
    // the target does not probe them.
    std::shared_ptr<const ClassView> voice_class;

    // The monitor of the path's hop `i` (same number and address); null when it has none. Looked
    // for at the same place first, where monitors in path order have it.
    const HopView* monitor_of(std::size_t i) const {
        const HopInfo& h = hops[i];
        const auto same = [&](const HopView& m) { return m.hop.hop == h.hop && m.hop.ip == h.ip; };
        if (i < monitors.size() && same(monitors[i]))
            return &monitors[i];
        for (const HopView& m : monitors)
            if (same(m))
                return &m;
        return nullptr;
    }
};

} // namespace corvane
