// The service on Linux is the systemd unit corvane-monitor@SITE of the package; this command only
// says so, and so for the reflector's corvane-reflector.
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

int reflector_elsewhere() {
    std::cerr << "On Linux the reflector is the systemd service corvane-reflector: its options go in "
                 "CORVANE_REFLECTOR_ARGS of /etc/corvane/reflector.conf, then systemctl enable --now corvane-reflector"
              << std::endl;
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

namespace corvane::cli {

int reflector_install(const std::optional<std::string>&, const std::optional<std::string>&) {
    return reflector_elsewhere();
}
int reflector_uninstall() {
    return reflector_elsewhere();
}
int reflector_start() {
    return reflector_elsewhere();
}
int reflector_stop() {
    return reflector_elsewhere();
}
int reflector_run(const std::vector<std::string>&) {
    return reflector_elsewhere();
}

} // namespace corvane::cli
