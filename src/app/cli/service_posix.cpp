// The service on Linux is the systemd unit corvane-monitor@SITE of the package; this command only
// says so.
#include "cli.h"
#include "service.h"

#include <iostream>

namespace corvane::cli {
namespace {

int elsewhere(const std::string& site) {
    std::cerr << "On Linux the site's monitor is the systemd service corvane-monitor@" << site
              << ": its arguments go in /etc/corvane/" << site
              << ".conf, then systemctl enable --now corvane-monitor@" << site << std::endl;
    return 2;
}

} // namespace

int service_install(const std::string& site, const std::string&, const std::string&) {
    return elsewhere(site);
}
int service_uninstall(const std::string& site) {
    return elsewhere(site);
}
int service_start(const std::string& site) {
    return elsewhere(site);
}
int service_stop(const std::string& site) {
    return elsewhere(site);
}
int service_run(const std::string& site, const std::string&) {
    return elsewhere(site);
}

} // namespace corvane::cli
