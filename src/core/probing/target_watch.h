// Everything watched for one target: its discovered path, one hop monitor per hop, its SIP
// probes, its parameters, the local network it is probed from, and its ASN cache.
//
// Threads: start, stop, rebuild_sip_only and every field but `hops` and `whois_cache` belong to
// the thread that owns the watch (the UI thread in the window). discover(network_choice) may run
// on a worker thread at the same time, given its own copy of the network: it replaces `hops` whole
// under its own lock, and reads the settings through the host as one consistent copy. whois_cache is
// thread-safe itself. Monitors and probes are shared with their threads and may outlive their place in the
// lists.
#pragma once

#include "core/platform/icmp.h"
#include "core/platform/ip_address.h"
#include "core/platform/mutex.h"
#include "core/platform/process.h"
#include "core/probing/class_probe.h"
#include "core/probing/hop_info.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/path_diff.h"
#include "core/probing/sip_probe.h"
#include "core/probing/sip_service.h"
#include "core/probing/tool_dialect.h"
#include "core/probing/whois_info.h"
#include "core/settings/app_settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace corvane {

// What a watch needs from the program around it (the window or the headless session).
class WatchHost {
public:
    virtual ~WatchHost() = default;
    // A consistent copy of the live settings record; may be called from a worker thread.
    virtual AppSettings settings_copy() const = 0;
    // The network configurator's operations; may be called from a worker thread.
    virtual std::optional<int> find_ifindex(const std::string& name) = 0;
    virtual bool ensure_host_route(const std::string& dest_ip, const std::string& gateway, int if_index) = 0;
    // The status line (called on the owning thread).
    virtual void set_status(const std::string& text) = 0;
    // Whether `ip` is an address of this machine, so that probes can leave from it.
    virtual bool is_local_address(const std::string& ip) {
        (void)ip;
        return true;
    }
};

// What start() says, once, when the network's source address is on no interface here: every
// probe from it is lost, which is no outage of the path.
std::string source_not_local_text(const std::string& ip);

// Source address, gateway and interface index of a network choice. The gateway and index serve
// the IPv4 host routes; `local_ip6` is the network's IPv6 address (without its prefix length),
// the source of IPv6 hops and servers, which otherwise leave from the system's choice.
struct NetworkRoute {
    std::optional<std::string> local_ip;
    std::optional<std::string> gateway;
    std::optional<int> if_index;
    std::optional<std::string> local_ip6;
    // The source for a destination `host` (an address, or a name probed over `family`).
    const std::optional<std::string>& source_for(const std::string& host, FamilyChoice family) const;
};

class TargetWatch {
public:
    TargetWatch(std::string target, WatchHost& gui, std::shared_ptr<CommandRunner> runner = system_runner(),
                const ToolDialect& dialect = platform_dialect());
    ~TargetWatch();
    TargetWatch(const TargetWatch&) = delete;
    TargetWatch& operator=(const TargetWatch&) = delete;

    const std::string target;
    WatchHost& gui;

    std::vector<std::shared_ptr<HopMonitor>> monitors;   // one per hop while monitoring
    std::vector<std::shared_ptr<SIPProbe>> sip_monitors; // while monitoring
    // Registrations and test calls beside them, made by make_sip_services at each start (from the
    // source address of the target's network) and stopped with the probes.
    std::vector<std::shared_ptr<SipService>> sip_services;
    std::function<std::vector<std::shared_ptr<SipService>>(const std::optional<std::string>& local_ip)>
        make_sip_services;
    std::optional<int> alert_hop_num;
    double alert_threshold = 10.0;
    // Further alert conditions at the alert hop, each off while none.
    std::optional<double> alert_p95_ms;
    std::optional<double> alert_jitter_ms;
    std::optional<double> alert_mos; // below
    std::int64_t window = 60;        // no upper bound; a monitor holds at most INT_MAX samples
    double interval = 1.0;
    bool nodns = true;
    bool running = false;
    const std::shared_ptr<WhoisCache> whois_cache = std::make_shared<WhoisCache>();
    std::string network_choice = "Auto";
    // The family a target given by name is traced and probed over; a literal keeps its own.
    FamilyChoice family = FamilyChoice::automatic;
    bool sip_enabled = false;
    std::string sip_server_ip;
    std::vector<int> sip_ports;
    std::string sip_proto = "UDP";
    // A voice stream to a STAMP reflector beside the probes: "host[:port]" (empty: none), the
    // codec profile ("g711", "g729", "opus") and the DSCP it is sent with. The session runs it.
    std::string stream_to;
    std::string stream_codec = "g711";
    int stream_dscp = 46;
    std::string last_analysis_text;
    // The source address of the latest start when it is not on this machine; empty otherwise.
    std::string source_not_local;
    // In-path probes of the voice class beside the hop monitors, from the next start on: marked
    // with `voice_class_dscp`, to the SIP port (the first of sip_ports while SIP is on, else 5060).
    bool voice_class = false;
    // The TOS byte the hop monitors' echoes carry from the next start on ("Mark probes"); 0: none.
    int mark_traffic_class = 0;
    int voice_class_dscp = VOICE_CLASS_DSCP;
    // While monitoring with voice_class: the probe (its view() may be read from any thread); its
    // status line says why when this system cannot probe so.
    std::unique_ptr<ClassProbe> class_probe;
    // The native engine that the next start gives its hop monitors; null: the system's ping.
    std::shared_ptr<IcmpEngine> icmp_engine;

    // Runs on each new hop monitor's thread before its first round: the ASN lookup of its hop.
    // Empty: no lookup.
    std::function<void(const std::shared_ptr<HopMonitor>&)> monitor_thread_start;

    // Run for each new hop monitor and SIP probe before it starts, on the owning thread: where
    // the program attaches the sinks of its rounds (add_round_sink: sample history, metrics).
    // Each consumer appends its own.
    std::vector<std::function<void(HopMonitor&)>> on_new_hop_monitor;
    std::vector<std::function<void(SIPProbe&)>> on_new_sip_probe;

    // The path of the latest discovery, replaced whole (never null).
    std::shared_ptr<const std::vector<HopInfo>> hops() const;

    // Discovers the path from `network_choice` ("Auto", "Voice" or "Internet") over `family`, which
    // a worker thread gets as its own copies, taken by the owning thread: the owner may change the
    // fields meanwhile. discover() without them reads the fields and belongs to the owning thread.
    std::vector<HopInfo> discover(const std::string& network_choice, FamilyChoice family);
    std::vector<HopInfo> discover() { return discover(network_choice, family); }
    void start();
    void stop();
    void rebuild_sip_only();

    // A re-trace in two halves, so that only the tool runs off the owning thread: this call
    // resolves the network and adds the host route (owning thread, as discover() would), and
    // returns the trace itself, which holds no reference to the watch or its host and may run on
    // any thread. It gives an empty list when the trace found nothing.
    std::function<std::vector<HopInfo>()> trace_job();
    // Runs the path of a diff made from hops() and alert_hop_num (owning thread): the hop list
    // becomes diff.path and the alert hop diff.alert_hop; while running, the monitors of hops that
    // left stop (without waiting for their threads), hops that joined get monitors started as
    // start() starts them, and every other monitor goes on under its hop's number. A change
    // counts in path_changes.
    void apply_path(const PathDiff& diff);
    std::int64_t path_changes = 0; // route changes applied since the watch was created

    NetworkRoute _resolve_local_ip_and_routeinfo() { return resolve_network(network_choice); }
    void _create_sip_monitors(const std::optional<std::string>& local_ip);

    // How long stop() and rebuild_sip_only() wait for each thread.
    static constexpr double kStopWaitSeconds = 1.5;
    static constexpr double kRebuildWaitSeconds = 1.2;

private:
    NetworkRoute resolve_network(const std::string& choice);
    std::shared_ptr<HopMonitor> start_monitor(const HopInfo& hop);
    void start_class_probe();

    std::optional<std::string> monitor_source_;  // the source address of the running monitors
    std::optional<std::string> monitor_source6_; // and of those of IPv6 hops

    const std::shared_ptr<CommandRunner> runner_;
    const ToolDialect& dialect_;
    mutable Mutex hops_mutex_;
    std::shared_ptr<const std::vector<HopInfo>> hops_ GUARDED_BY(hops_mutex_);
};

} // namespace corvane
