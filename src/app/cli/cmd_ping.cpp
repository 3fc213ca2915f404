// corvane-cli ping IP: one hop monitor, its statistics after every round.
#include "cli.h"

#include "core/platform/resolve.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/probing/echo_engine.h"
#include "core/probing/hop_monitor.h"
#include "core/probing/stats_text.h"
#include "core/probing/table_texts.h"

#include <iostream>

namespace corvane::cli {
namespace {

int cmd_ping(const std::vector<std::string>& raw) {
    Args args(raw, {"count", "interval", "source", "window", "engine", "family"});
    if (args.positional().size() != 1)
        throw UsageError("expects one IP");
    const std::string target = strip(args.positional()[0]);
    if (!is_valid_target(target))
        throw UsageError("IP must be an IP address or a host name");
    const FamilyChoice family = family_option(args.get("family"));
    require_resolvable(target, family);
    const long long count = args.integer("count", 5, 1, 1000000);
    const double interval = args.real("interval", 1.0, 0.2, 86400.0);
    const long long window = args.integer("window", 60, 1, 100000);
    std::optional<std::string> source;
    if (auto s = args.get("source"))
        source = *s;
    const ProbeEngine engine =
        open_probe_engine(wanted_probe_engine(PROBE_ENGINE_SYSTEM, engine_option(args)));
    if (!engine.fallback.empty())
        std::cerr << engine.fallback << std::endl;

    install_stop_signals();
    // A name held to one family is pinged at its first address of that family.
    HopInfo hop{0, target, ""};
    if (!is_ip_literal(target) && family != FamilyChoice::automatic) {
        const auto found = resolve_host(target, family);
        if (found.empty())
            throw BadValue("cannot resolve " + target);
        hop.ip = found.front().text();
    }
    auto monitor = HopMonitor::create(hop, static_cast<int>(window), interval, 900, source, system_runner(),
                                      platform_dialect(), engine.native);
    monitor->start();
    std::cout << tab_separated(HOP_TABLE_COLUMNS, HOP_TABLE_FIGURES_FROM) << std::endl;
    std::int64_t printed = 0;
    ProbeStats last;
    while (printed < count && !stop_requested()) {
        if (monitor->recorded.load() > printed) {
            ++printed;
            if (printed == count)
                monitor->running = false;
            last = monitor->stats();
            const StatsCells c = table_cells(last);
            std::cout << c.win_loss << "\t" << c.avg_rtt << "\t" << c.p95_rtt << "\t" << c.jitter << "\t"
                      << c.sent_total << "\t" << c.loss_total << std::endl;
        } else {
            sleep_unless_stopped(0.02);
        }
    }
    // As the system's ping: 1 when rounds were sent and not one was answered.
    return printed > 0 && last.recv_total == 0 ? 1 : 0;
}

const Registration reg{{"ping",
                        "IP [--count N] [--interval S] [--window N] [--source IP] [--engine system|native] "
                        "[--family 4|6|auto]",
                        "Probe IP as a hop monitor does and print its statistics after each round. The "
                        "engine: --engine, else CORVANE_PROBE_ENGINE, else system.",
                        cmd_ping,
                        "Options:\n"
                        "  --count N        rounds to print, 1 to 1000000 (default: 5)\n"
                        "  --interval S     seconds between probes, at least 0.2 (default: 1)\n"
                        "  --window N       probes per statistics window, 1 to 100000 (default: 60)\n"
                        "  --source IP      the local address to probe from (default: the system's routing)\n"
                        "  --engine system|native\n"
                        "                   the system's ping or ICMP sockets of our own (default: "
                        "CORVANE_PROBE_ENGINE, else system)\n"
                        "  --family 4|6|auto\n"
                        "                   for IP given by name, its first IPv4 or IPv6 address (default: "
                        "auto, as ping chooses)\n"
                        "Exit status: 0 at least one probe answered; 1 not one answered, as ping does; 2 bad "
                        "arguments, or IP does not resolve.\n"}};

} // namespace
} // namespace corvane::cli
