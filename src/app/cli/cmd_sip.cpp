// corvane-cli sip SERVER --port P: one SIP OPTIONS probe per transport, the SIP table's rows
// after every round.
#include "cli.h"

#include "core/platform/clock.h"
#include "core/platform/utf8.h"
#include "core/probing/sip_probe.h"
#include "core/probing/stats_text.h"
#include "core/probing/table_texts.h"
#include "core/sip/cert_expiry.h"
#include "core/sip/digest.h"
#include "core/sip/sip_register.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace corvane::cli {
namespace {

void print_row(const std::string& server, int port, const std::string& proto, const ProbeStats& st) {
    const StatsCells c = table_cells(st);
    std::cout << server << "\t" << port << "\t" << proto << "\t" << c.win_loss << "\t" << c.avg_rtt << "\t"
              << c.p95_rtt << "\t" << c.jitter << "\t" << c.sent_total << "\t" << c.loss_total << "\t"
              << st.last_status << "\n";
}

std::string register_line(const char* what, const sip::RegisterResult& r) {
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", r.seconds * 1000.0);
    std::string line = std::string(what) + ": " + r.status_text() + " (" + sip::register_class_text(r.cls) + ") in " +
                       ms + " ms";
    if (r.cls == sip::RegisterClass::ok && r.expires > 0 && std::string_view(what) == "register")
        line += ", expires " + std::to_string(r.expires) + " s";
    if (r.code == 0 && !r.detail.empty())
        line += ": " + replace_controls(r.detail);
    else if (!r.detail.empty())
        line += " (" + replace_controls(r.detail) + ")";
    return line;
}

// Registration rounds instead of OPTIONS: the table's rows with the REGISTER's final answer as
// the last status, a register: line per round, the unregistration at the end.
int run_register(const Args& args, const std::string& server, std::optional<long long> port_given,
                 const std::string& proto_text, long long count, double interval, double timeout, long long window,
                 const std::optional<std::string>& source) {
    const auto proto = sip::proto_named(proto_text);
    if (!proto)
        throw UsageError("--proto takes UDP, TCP or TLS with --register");
    const auto password_file = args.get("password-file");
    sip::RegisterConfig cfg;
    cfg.transport.proto = *proto;
    cfg.transport.server = server;
    cfg.transport.port = static_cast<int>(port_given.value_or(sip::default_port(*proto)));
    cfg.transport.local_ip = source;
    cfg.transport.timeout = timeout;
    cfg.transport.ca_file = args.text("ca-file", "");
    cfg.user = *args.get("register");
    cfg.domain = args.text("domain", "");
    cfg.expires = static_cast<int>(args.integer("expires", 3600, 0, 604800));
    cfg.timeout = timeout;
    if (!sip::safe_sip_word(cfg.user))
        throw BadValue("--register takes a user name without blanks, quotes, '<', '>' or '@'");
    if (!cfg.domain.empty() && !sip::safe_sip_word(cfg.domain))
        throw BadValue("--domain takes a domain without blanks, quotes, '<', '>' or '@'");
    if (password_file)
        cfg.password = read_password_file(*password_file);

    install_stop_signals();
    auto probe = sip::SipRegisterProbe::create(std::move(cfg), static_cast<int>(window), interval);
    probe->start();
    std::cout << tab_separated(SIP_TABLE_COLUMNS) << std::endl;
    std::int64_t printed = 0;
    bool last_ok = false;
    std::optional<TlsPeer> tls;
    while (printed < count && !stop_requested()) {
        if (probe->recorded.load() <= printed) {
            sleep_unless_stopped(0.02);
            continue;
        }
        ++printed;
        if (printed == count)
            probe->running = false;
        print_row(probe->server_ip, probe->port, probe->proto, probe->stats());
        if (const auto r = probe->last_result()) {
            std::cout << register_line("register", *r) << "\n";
            last_ok = r->cls == sip::RegisterClass::ok;
            if (r->tls)
                tls = r->tls;
        }
        std::cout.flush();
    }
    probe->running = false;
    probe->join(std::chrono::duration<double>(interval + timeout + 5.0));
    const std::int64_t now = epoch_ms(system_wall_clock().now()) / 1000;
    if (tls)
        std::cout << sip::cert_line(*tls, now) << "\n";
    if (last_ok && probe->finished())
        std::cout << register_line("unregister", probe->unregister()) << "\n";
    std::cout.flush();
    return last_ok ? 0 : 1;
}

int cmd_sip(const std::vector<std::string>& raw) {
    Args args(raw, {"port", "proto", "count", "interval", "timeout", "window", "source", "register", "password-file",
                    "domain", "expires", "ca-file", "family"});
    if (args.positional().size() != 1)
        throw UsageError("expects one SERVER");
    const bool registering = args.get("register").has_value();
    if (!args.get("port") && !registering)
        throw UsageError("--port is required");
    if (!registering && (args.get("password-file") || args.get("domain") || args.get("expires")))
        throw UsageError("--password-file, --domain and --expires go with --register");
    const long long port = args.integer("port", 0, 1, 65535);
    const std::string proto = args.text("proto", "UDP");
    const long long count = args.integer("count", 5, 1, 1000000);
    const double interval = args.real("interval", 2.0, 0.2, 86400.0);
    const double timeout = args.real("timeout", 1.5, 0.0, 3600.0);
    const long long window = args.integer("window", 60, 1, 100000);
    std::optional<std::string> source;
    if (auto s = args.get("source"))
        source = *s;

    const FamilyChoice family = family_option(args.get("family"));
    if (registering && args.get("family"))
        throw UsageError("--family goes with OPTIONS; --register reaches a named server over IPv4");

    if (registering) {
        const std::string server = strip(args.positional()[0]);
        require_resolvable(server);
        return run_register(args, server, args.get("port") ? std::optional<long long>(port) : std::nullopt,
                            strip(proto), count, interval, timeout, window, source);
    }

    std::vector<std::string> transports;
    if (strip(proto) == "Both")
        transports = {"UDP", "TCP"};
    else
        transports = {proto};

    const std::string server = strip(args.positional()[0]);
    require_resolvable(server, family);
    install_stop_signals();
    std::vector<std::shared_ptr<SIPProbe>> probes;
    for (const auto& t : transports)
        probes.push_back(SIPProbe::create(server, static_cast<int>(port), t, static_cast<int>(window),
                                          interval, timeout, source));
    for (auto& p : probes) {
        p->ca_file = args.text("ca-file", "");
        p->family = family;
        p->start();
    }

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
    for (const auto& p : probes)
        if (p->proto == "TLS") {
            if (const auto na = p->tls_not_after()) {
                const std::int64_t now = epoch_ms(system_wall_clock().now()) / 1000;
                std::cout << "certificate: expires " << local_timestamp(WallTime(std::chrono::seconds(*na)));
                if (*na <= now)
                    std::cout << ", expired";
                else if (sip::cert_alert_due(*na, now))
                    std::cout << ", expires within " << sip::CERT_ALERT_DAYS << " days";
                std::cout << "\n";
            }
        }
    return 0;
}

const Registration reg{
    {"sip",
     "SERVER --port P [--proto UDP|TCP|TLS|Both] [--count N] [--interval S] [--timeout S] [--window N] [--source "
     "IP] [--family 4|6|auto] [--register USER [--password-file F] [--domain D] [--expires S] [--ca-file F]]",
     "Send SIP OPTIONS to SERVER as the SIP probes do (or REGISTER with --register) and print their table rows "
     "after each round.",
     cmd_sip,
     "Options:\n"
     "  --port P             the server's port, 1 to 65535 (required)\n"
     "  --proto UDP|TCP|TLS|Both\n"
     "                       the transport; Both probes UDP and TCP (default: UDP); TLS checks the\n"
     "                       server's certificate and prints its expiry at the end\n"
     "  --count N            rounds to print, 1 to 1000000 (default: 5)\n"
     "  --interval S         seconds between requests, at least 0.2 (default: 2)\n"
     "  --timeout S          seconds to wait for an answer (default: 1.5)\n"
     "  --window N           requests per statistics window, 1 to 100000 (default: 60)\n"
     "  --source IP          the local address to send from (default: the system's routing)\n"
     "  --family 4|6|auto    OPTIONS to a SERVER given by name: 6 resolves it to IPv6 and probes over IPv6;\n"
     "                       4 and auto to IPv4, as always (default: auto)\n"
     "  --register USER      register USER instead of sending OPTIONS (UDP, TCP or TLS), answering a digest\n"
     "                       challenge; unregisters at the end (default: OPTIONS, no registration)\n"
     "  --password-file F    the password: the first line of file F, never given on the command line\n"
     "                       (default: none, so a challenge is not answered)\n"
     "  --domain D           the registrar's domain (default: SERVER)\n"
     "  --expires S          the registration's lifetime asked for, in seconds (default: 3600)\n"
     "  --ca-file F          TLS (OPTIONS and REGISTER): trust the CAs of PEM file F instead of the system's\n"
     "                       store (default: the system's store)\n"
     "Exit status: 0 ran (with --register: the last registration was accepted); 1 with --register, it was\n"
     "not; 2 bad arguments, or SERVER does not resolve.\n"}};

} // namespace
} // namespace corvane::cli
