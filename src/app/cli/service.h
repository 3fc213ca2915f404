// corvane-cli's service: the headless monitor of one site run by the operating system's service
// manager, with the monitor's options from the site's file. The command (cmd_service.cpp) is the
// same everywhere; the host is one file per platform: service_win.cpp (the Service Control
// Manager) and service_posix.cpp (which points at the systemd unit corvane-monitor@SITE).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::cli {

// A site's file: lines KEY=VALUE (the value may be in double quotes), blank lines and # comments,
// as /etc/corvane/SITE.conf of the Linux service. CORVANE_ARGS holds the monitor's arguments,
// separated by blanks (double quotes keep blanks in one); every other key is an environment
// variable for the run (CORVANE_RDAP_URL ...).
struct SiteConfig {
    std::vector<std::string> monitor_args;
    std::map<std::string, std::string> environment;
};
// Throws BadValue naming the line when one is not KEY=VALUE or CORVANE_ARGS is missing.
SiteConfig parse_site_config(const std::string& text);

// The service's name for a site: "corvane-monitor-SITE".
std::string service_name(const std::string& site);

// Each returns the exit status of the command and prints what it did or why it failed: 0 done, or
// already so (start of a running service, stop of a stopped one); 1 the service manager refused
// or failed (no such service, no administrator rights, a state folder with a wider ACL); 2 (from
// the command) a bad site name, site file or option. install adds the firewall rule for
// `firewall_port` when it is not empty.
int service_install(const std::string& site, const std::string& config_file, const std::string& firewall_port);
int service_uninstall(const std::string& site);
int service_start(const std::string& site);
int service_stop(const std::string& site);
// The run that the service manager starts: the monitor with the options of the site's file.
int service_run(const std::string& site, const std::string& config_file);

// The same for the STAMP reflector's service, corvane-reflector (see reflector_service.h), with the
// same account rules, folder and log handling: install checks that the key file exists and keeps
// its absolute path; run is `corvane-cli reflect` with the kept options.
int reflector_install(const std::optional<std::string>& listen, const std::optional<std::string>& key_file);
int reflector_uninstall();
int reflector_start();
int reflector_stop();
int reflector_run(const std::vector<std::string>& reflect_args);

} // namespace corvane::cli
