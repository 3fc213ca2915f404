// corvane-cli service: installs, starts, stops and removes the headless monitor of one site as a
// service of the operating system (see service.h).
#include "cli.h"
#include "reflector_service.h"
#include "service.h"

#include <cctype>

namespace corvane::cli {
namespace {

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The words of CORVANE_ARGS (its value without the quotes around it): blanks separate them,
// double quotes keep blanks inside one.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false, have = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (have)
                out.push_back(word);
            word.clear();
            have = false;
        } else {
            word += c;
            have = true;
        }
    }
    if (quoted)
        throw BadValue("CORVANE_ARGS: a double quote is not closed");
    if (have)
        out.push_back(word);
    return out;
}

// A site's name: letters, digits, "-" and "_", up to 23 characters (as for the Linux service).
void check_site(const std::string& site) {
    bool ok = !site.empty() && site.size() <= 23;
    for (char c : site)
        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    if (!ok)
        throw BadValue("SITE takes letters, digits, \"-\" and \"_\" (up to 23), not '" + site + "'");
}

// install-reflector [--listen [HOST:]PORT] [--key-file FILE], run-reflector (the same options),
// uninstall-reflector, start-reflector, stop-reflector.
int run_reflector_service(const std::string& action, const std::vector<std::string>& rest) {
    const Args args(rest, {"listen", "key-file"});
    if (!args.positional().empty())
        throw UsageError("service " + action + " takes no SITE");
    const auto listen = args.get("listen"), key_file = args.get("key-file");
    const bool takes_options = action == "install-reflector" || action == "run-reflector";
    if (!takes_options && (listen || key_file))
        throw UsageError("--listen and --key-file belong to service install-reflector");
    if (action == "install-reflector")
        return reflector_install(listen, key_file);
    if (action == "run-reflector")
        return reflector_run(reflector_args(listen, key_file));
    if (action == "uninstall-reflector")
        return reflector_uninstall();
    if (action == "start-reflector")
        return reflector_start();
    if (action == "stop-reflector")
        return reflector_stop();
    throw UsageError("service takes install-reflector, uninstall-reflector, start-reflector, stop-reflector, not '" +
                     action + "'");
}

int run_service(const std::vector<std::string>& raw) {
    if (raw.empty())
        throw UsageError("service takes install, uninstall, start, stop");
    const std::string action = raw[0];
    if (action.ends_with("-reflector"))
        return run_reflector_service(action, std::vector<std::string>(raw.begin() + 1, raw.end()));
    const Args args(std::vector<std::string>(raw.begin() + 1, raw.end()), {"config", "firewall-port"});
    if (args.positional().size() != 1)
        throw UsageError("service " + action + " takes one SITE");
    const std::string& site = args.positional()[0];
    check_site(site);
    const auto config = args.get("config");
    const bool needs_config = action == "install" || action == "run";
    if (needs_config != config.has_value())
        throw UsageError(needs_config ? "service " + action + " needs --config FILE"
                                      : "--config belongs to service install");
    const auto firewall_port = args.get("firewall-port");
    if (firewall_port && action != "install")
        throw UsageError("--firewall-port belongs to service install");
    if (action == "install")
        return service_install(site, *config, firewall_port.value_or(""));
    if (action == "run")
        return service_run(site, *config);
    if (action == "uninstall")
        return service_uninstall(site);
    if (action == "start")
        return service_start(site);
    if (action == "stop")
        return service_stop(site);
    throw UsageError("service takes install, uninstall, start, stop, not '" + action + "'");
}

const Registration reg{
    {"service",
     "install SITE --config FILE [--firewall-port N] | uninstall SITE | start SITE | stop SITE | "
     "install-reflector [--listen [HOST:]PORT] [--key-file FILE] | uninstall-reflector | start-reflector | "
     "stop-reflector",
     "Windows: run the monitor of one site as a service (corvane-monitor-SITE, as its account NT "
     "SERVICE\\corvane-monitor-SITE) with the arguments in CORVANE_ARGS of FILE, as the Linux service "
     "corvane-monitor@SITE does; its CSV log and output go to %ProgramData%\\Corvane\\SITE, its start, stop, "
     "failures and alerts to the Event Log. install-reflector runs `corvane-cli reflect` the same way, as "
     "corvane-reflector (NT SERVICE\\corvane-reflector, %ProgramData%\\Corvane\\corvane-reflector, its output "
     "in reflector.log). Needs administrator rights.",
     run_service,
     "Options:\n"
     "  --config FILE        the site's file of CORVANE_ARGS and environment lines, UTF-8 or UTF-16\n"
     "                       (required by install)\n"
     "  --firewall-port N    install: the inbound firewall rule \"Corvane metrics (SITE)\" for TCP port N\n"
     "                       (default: none)\n"
     "  --listen [HOST:]PORT install-reflector: where the reflector listens, as reflect --listen\n"
     "                       (default: 862, every IPv4 and IPv6 address)\n"
     "  --key-file FILE      install-reflector: authenticated mode with the key in FILE, kept as its absolute\n"
     "                       path (default: unauthenticated mode)\n"
     "Exit status: 0 done, or already so (start of a running service, stop of a stopped one); 1 the service\n"
     "manager refused or failed, or the state folder exists with a wider access list (one line says why);\n"
     "2 bad arguments or site file, or not on Windows.\n"}};

} // namespace

SiteConfig parse_site_config(const std::string& text) {
    SiteConfig config;
    bool have_args = false;
    std::size_t start = 0;
    for (int number = 1; start <= text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        const std::string key = eq == std::string::npos ? "" : trim(line.substr(0, eq));
        if (key.empty() || key.find_first_of(" \t\"") != std::string::npos)
            throw BadValue("line " + std::to_string(number) + " is not KEY=VALUE: " + line);
        std::string value = trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (key == "CORVANE_ARGS") {
            config.monitor_args = words(value);
            have_args = true;
            continue;
        }
        config.environment[key] = value;
    }
    if (!have_args)
        throw BadValue("no CORVANE_ARGS line (the monitor's targets and options)");
    return config;
}

std::string service_name(const std::string& site) {
    return "corvane-monitor-" + site;
}

} // namespace corvane::cli
