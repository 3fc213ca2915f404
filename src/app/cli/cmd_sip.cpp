// corvane-cli sip SERVER --port P: one SIP OPTIONS probe per transport, the SIP table's rows
// after every round.
#include "cli.h"

#include "core/platform/utf8.h"
#include "core/probing/sip_probe.h"
#include "core/probing/stats_text.h"
#include "core/probing/table_texts.h"

#include <iostream>
#include <memory>
#include <vector>

namespace corvane::cli {
namespace {

int cmd_sip(const std::vector<std::string>& raw) {
    Args args(raw, {"port", "proto", "count", "interval", "timeout", "window", "source"});
    if (args.positional().size() != 1)
        throw UsageError("expects one SERVER");
    if (!args.get("port"))
        throw UsageError("--port is required");
    const long long port = args.integer("port", 0, 1, 65535);
    const std::string proto = args.text("proto", "UDP");
    const long long count = args.integer("count", 5, 1, 1000000);
    const double interval = args.real("interval", 2.0, 0.2, 86400.0);
    const double timeout = args.real("timeout", 1.5, 0.0, 3600.0);
    const long long window = args.integer("window", 60, 1, 100000);
    std::optional<std::string> source;
    if (auto s = args.get("source"))
        source = *s;

    std::vector<std::string> transports;
    if (strip(proto) == "Both")
        transports = {"UDP", "TCP"};
    else
        transports = {proto};

    const std::string server = strip(args.positional()[0]);
    require_resolvable(server);
    install_stop_signals();
    std::vector<std::shared_ptr<SIPProbe>> probes;
    for (const auto& t : transports)
        probes.push_back(SIPProbe::create(server, static_cast<int>(port), t, static_cast<int>(window),
                                          interval, timeout, source));
    for (auto& p : probes)
        p->start();

    std::cout << tab_separated(SIP_TABLE_COLUMNS) << std::endl;
    std::int64_t printed = 0;
    while (printed < count && !stop_requested()) {
        bool all_done = true;
        for (const auto& p : probes)
            all_done = all_done && p->recorded.load() > printed;
        if (!all_done) {
            sleep_unless_stopped(0.02);
            continue;
        }
        ++printed;
        if (printed == count)
            for (auto& p : probes)
                p->running = false;
        for (const auto& p : probes) {
            const ProbeStats st = p->stats();
            const StatsCells c = table_cells(st);
            std::cout << p->server_ip << "\t" << p->port << "\t" << p->proto << "\t" << c.win_loss << "\t"
                      << c.avg_rtt << "\t" << c.p95_rtt << "\t" << c.jitter << "\t" << c.sent_total << "\t"
                      << c.loss_total << "\t" << st.last_status << "\n";
        }
        std::cout.flush();
    }
    return 0;
}

const Registration reg{
    {"sip",
     "SERVER --port P [--proto UDP|TCP|Both] [--count N] [--interval S] [--timeout S] [--window N] [--source "
     "IP]",
     "Send SIP OPTIONS to SERVER as the SIP probes do and print their table rows after each round.", cmd_sip,
     "Options:\n"
     "  --port P             the server's port, 1 to 65535 (required)\n"
     "  --proto UDP|TCP|Both the transport; Both probes each (default: UDP)\n"
     "  --count N            rounds to print, 1 to 1000000 (default: 5)\n"
     "  --interval S         seconds between requests, at least 0.2 (default: 2)\n"
     "  --timeout S          seconds to wait for an answer (default: 1.5)\n"
     "  --window N           requests per statistics window, 1 to 100000 (default: 60)\n"
     "  --source IP          the local address to send from (default: the system's routing)\n"
     "Exit status: 0 ran; 2 bad arguments, or SERVER does not resolve.\n"}};

} // namespace
} // namespace corvane::cli
