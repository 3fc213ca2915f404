#include "core/probing/target_watch.h"

#include "core/probing/address.h"
#include "core/probing/discover.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace corvane {

namespace {

// A monitor's window never holds more samples than int counts (68 years of one a second).
int monitor_window(std::int64_t window) {
    return static_cast<int>(std::min<std::int64_t>(window, std::numeric_limits<int>::max()));
}

} // namespace

std::string source_not_local_text(const std::string& ip) {
    return "Source address " + ip + " is not on this machine.";
}

TargetWatch::TargetWatch(std::string target, WatchHost& gui, std::shared_ptr<CommandRunner> runner,
                         const ToolDialect& dialect)
    : target(std::move(target)), gui(gui), runner_(std::move(runner)), dialect_(dialect),
      hops_(std::make_shared<const std::vector<HopInfo>>()) {}

TargetWatch::~TargetWatch() {
    // Threads still running keep their monitors alive; they only need to be told to end.
    for (auto& m : monitors)
        m->running = false;
    for (auto& p : sip_monitors)
        p->running = false;
    for (auto& p : sip_services)
        p->running = false;
}

std::shared_ptr<const std::vector<HopInfo>> TargetWatch::hops() const {
    MutexLock g(hops_mutex_);
    return hops_;
}

const std::optional<std::string>& NetworkRoute::source_for(const std::string& host, FamilyChoice family) const {
    return forced_family(host, family) == IpFamily::v6 ? local_ip6 : local_ip;
}

NetworkRoute TargetWatch::resolve_network(const std::string& choice) {
    const AppSettings s = gui.settings_copy();
    std::string ip, gateway, iface, ip6;
    if (choice == "Voice") {
        ip = s.voice_local_ip;
        gateway = s.voice_gateway;
        iface = s.voice_interface;
        ip6 = s.voice_local_ip6;
    } else if (choice == "Internet") {
        ip = s.internet_local_ip;
        gateway = s.internet_gateway;
        iface = s.internet_interface;
        ip6 = s.internet_local_ip6;
    } else {
        return {};
    }
    NetworkRoute route;
    if (const auto local6 = ipv6_local(ip6))
        route.local_ip6 = local6->address;
    if (ip.empty())
        return route;
    route.local_ip = ip;
    if (gateway.empty() || iface.empty())
        return route;
    std::optional<int> index = gui.find_ifindex(iface);
    if (index && *index == 0)
        index.reset();
    route.gateway = gateway;
    route.if_index = index;
    return route;
}

std::vector<HopInfo> TargetWatch::discover(const std::string& network_choice, FamilyChoice family) {
    // Refuse text that could reach the trace tool as an option or as anything but a host.
    if (!is_valid_target(target)) {
        MutexLock g(hops_mutex_);
        hops_ = std::make_shared<const std::vector<HopInfo>>();
        return {};
    }
    const NetworkRoute route = resolve_network(network_choice);
    if (route.gateway && route.if_index && is_ipv4_literal(target))
        gui.ensure_host_route(target, *route.gateway, *route.if_index);
    // A trace that stops short of the target leaves its own address unwatched: probe it as one
    // more hop, so that loss at the destination counts.
    Discovery d = discover_path(target, nodns, 30, 800, *runner_, dialect_, forced_family(target, family));
    auto found =
        std::make_shared<const std::vector<HopInfo>>(with_destination(std::move(d.hops), d.destination));
    {
        MutexLock g(hops_mutex_);
        hops_ = found;
    }
    return *found;
}

void TargetWatch::start() {
    if (running)
        return;
    const auto path = hops();
    if (path->empty()) {
        gui.set_status("Please click 'Discover Path' for " + target + " before Start.");
        return;
    }
    stop();
    running = true;
    const NetworkRoute route = _resolve_local_ip_and_routeinfo();
    source_not_local.clear();
    for (const auto* source : {&route.local_ip, &route.local_ip6}) {
        if (*source && source_not_local.empty() && !gui.is_local_address(**source)) {
            source_not_local = **source;
            gui.set_status(source_not_local_text(source_not_local));
        }
    }
    const bool routed = route.gateway && route.if_index;
    if (routed && is_ipv4_literal(target))
        gui.ensure_host_route(target, *route.gateway, *route.if_index);
    if (routed && sip_enabled && !sip_server_ip.empty() && is_ipv4_literal(sip_server_ip))
        gui.ensure_host_route(sip_server_ip, *route.gateway, *route.if_index);

    monitors.clear();
    monitor_source_ = route.local_ip;
    monitor_source6_ = route.local_ip6;
    for (const HopInfo& hop : *path)
        monitors.push_back(start_monitor(hop));
    _create_sip_monitors(route.source_for(sip_server_ip, family));
    start_class_probe();
    sip_services.clear();
    if (make_sip_services) {
        sip_services = make_sip_services(route.local_ip);
        for (auto& p : sip_services)
            p->start();
    }
    last_analysis_text.clear();
}

void TargetWatch::start_class_probe() {
    if (class_probe)
        class_probe->stop();
    class_probe.reset();
    const auto path = hops();
    if (!voice_class || path->empty())
        return;
    ClassProbeOptions o;
    // The destination as traced: a name is probed at the address its trace ended at.
    o.target = path->back().ip;
    o.port = static_cast<std::uint16_t>(sip_enabled && !sip_ports.empty() && sip_ports.front() > 0 &&
                                                sip_ports.front() < 65536
                                            ? sip_ports.front()
                                            : VOICE_CLASS_DEFAULT_PORT);
    o.source = is_ipv6_literal(o.target) ? monitor_source6_ : monitor_source_;
    o.dscp = voice_class_dscp;
    o.max_hops = static_cast<int>(path->size());
    o.window = static_cast<int>(std::min<std::int64_t>(window, 1 << 20));
    o.interval = interval;
    class_probe = std::make_unique<ClassProbe>(o);
    if (!class_probe->start())
        gui.set_status(voice_class_unavailable_text(class_probe->view().why_not));
}

std::shared_ptr<HopMonitor> TargetWatch::start_monitor(const HopInfo& hop) {
    auto m = HopMonitor::create(hop, monitor_window(window), interval, 900,
                                is_ipv6_literal(hop.ip) ? monitor_source6_ : monitor_source_, runner_, dialect_,
                                icmp_engine);
    m->on_thread_start = monitor_thread_start;
    m->traffic_class = mark_traffic_class;
    for (const auto& hook : on_new_hop_monitor)
        hook(*m);
    m->start();
    return m;
}

std::function<std::vector<HopInfo>()> TargetWatch::trace_job() {
    if (!is_valid_target(target))
        return [] { return std::vector<HopInfo>{}; };
    const NetworkRoute route = resolve_network(network_choice);
    if (route.gateway && route.if_index && is_ipv4_literal(target))
        gui.ensure_host_route(target, *route.gateway, *route.if_index);
    return [target = target, nodns = nodns, runner = runner_, &dialect = dialect_,
            family = forced_family(target, family)] {
        return discover_hops(target, nodns, 30, 800, *runner, dialect, family);
    };
}

void TargetWatch::apply_path(const PathDiff& diff) {
    {
        MutexLock g(hops_mutex_);
        hops_ = std::make_shared<const std::vector<HopInfo>>(diff.path);
    }
    alert_hop_num = diff.alert_hop;
    if (diff.changed)
        ++path_changes;
    if (!running)
        return;
    // Monitors follow their addresses; one monitor per hop of the new path.
    std::vector<std::shared_ptr<HopMonitor>> kept;
    std::vector<bool> used(monitors.size(), false);
    for (const HopInfo& hop : diff.path) {
        std::shared_ptr<HopMonitor> found;
        for (std::size_t i = 0; i < monitors.size() && !found; ++i) {
            if (!used[i] && monitors[i]->hop.ip == hop.ip) {
                used[i] = true;
                found = monitors[i];
                found->hop.hop = hop.hop;
                found->hop.others = hop.others;
            }
        }
        kept.push_back(found ? std::move(found) : start_monitor(hop));
    }
    // A monitor that left ends after its current round; its thread keeps it alive until then.
    for (std::size_t i = 0; i < monitors.size(); ++i)
        if (!used[i])
            monitors[i]->running = false;
    monitors = std::move(kept);
    // The in-path probes start again over the new path (its length, its destination).
    if (diff.changed && voice_class)
        start_class_probe();
}

void TargetWatch::_create_sip_monitors(const std::optional<std::string>& local_ip) {
    sip_monitors.clear();
    if (!sip_enabled || sip_server_ip.empty() || sip_ports.empty())
        return;
    const std::vector<std::string> protos =
        sip_proto == "Both" ? std::vector<std::string>{"UDP", "TCP"} : std::vector<std::string>{sip_proto};
    for (int port : sip_ports) {
        for (const auto& proto : protos) {
            auto p = SIPProbe::create(sip_server_ip, port, proto, monitor_window(window),
                                      std::max(0.8, interval), 1.5, local_ip);
            p->family = family;
            for (const auto& hook : on_new_sip_probe)
                hook(*p);
            p->start();
            sip_monitors.push_back(std::move(p));
        }
    }
}

void TargetWatch::rebuild_sip_only() {
    const NetworkRoute route = _resolve_local_ip_and_routeinfo();
    for (auto& p : sip_monitors)
        p->running = false;
    for (auto& p : sip_monitors)
        p->join(std::chrono::duration<double>(kRebuildWaitSeconds));
    sip_monitors.clear();
    if (sip_enabled && !sip_server_ip.empty() && route.gateway && route.if_index &&
        is_ipv4_literal(sip_server_ip))
        gui.ensure_host_route(sip_server_ip, *route.gateway, *route.if_index);
    _create_sip_monitors(route.source_for(sip_server_ip, family));
}

void TargetWatch::stop() {
    running = false;
    // Every flag first, so that all threads wind down together.
    for (auto& m : monitors)
        m->running = false;
    for (auto& p : sip_monitors)
        p->running = false;
    for (auto& p : sip_services)
        p->running = false;
    for (auto& m : monitors)
        m->join(std::chrono::duration<double>(kStopWaitSeconds));
    for (auto& p : sip_monitors)
        p->join(std::chrono::duration<double>(kStopWaitSeconds));
    for (auto& p : sip_services)
        p->join(std::chrono::duration<double>(kStopWaitSeconds));
    monitors.clear();
    sip_monitors.clear();
    if (class_probe)
        class_probe->stop();
    sip_services.clear();
}

} // namespace corvane
