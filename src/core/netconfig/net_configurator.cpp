#include "core/netconfig/net_configurator.h"

#include "core/platform/utf8.h"

#include <utility>

namespace corvane {
namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

WinNetConfigurator::WinNetConfigurator(StatusCallback cb, std::shared_ptr<CommandRunner> runner,
                                       const NetDialect& dialect)
    : status_cb(cb ? std::move(cb) : StatusCallback([](const std::string&) {})), runner_(std::move(runner)),
      dialect_(dialect) {}

void WinNetConfigurator::_status(const std::string& msg) const {
    if (status_cb)
        status_cb(msg);
}

std::vector<InterfaceEntry> WinNetConfigurator::list_interfaces() const {
    return dialect_.parse_interfaces(runner_->run(dialect_.list_interfaces_command()));
}

std::string WinNetConfigurator::default_route_interface() const {
    const auto argv = dialect_.default_route_command();
    return argv ? dialect_.parse_default_route_interface(runner_->run(*argv)) : std::string();
}

std::optional<int> WinNetConfigurator::find_ifindex(const std::string& name) const {
    if (name.empty())
        return std::nullopt;
    const std::string wanted = lower_ascii(name);
    for (const auto& entry : list_interfaces())
        if (lower_ascii(entry.name) == wanted)
            return entry.index;
    return std::nullopt;
}

bool WinNetConfigurator::interface_has_ip(const std::string& name, const std::string& ip) const {
    return dialect_.addresses_contain(runner_->run(dialect_.show_addresses_command(name)), ip);
}

bool WinNetConfigurator::ensure_ip_on_interface(const std::string& name, const std::string& ip,
                                                const std::string& mask) const {
    if (ip.empty() || mask.empty())
        return false;
    if (interface_has_ip(name, ip)) {
        _status("IP " + ip + " already present on '" + name + "'.");
        return true;
    }
    std::string error;
    const auto argv = dialect_.add_address_command(name, ip, mask, error);
    if (argv) {
        const CommandResult r = runner_->run_rc(*argv);
        if (r.rc == 0) {
            _status("Added IP " + ip + "/" + mask + " to '" + name + "'.");
            return true;
        }
        error = strip(r.text);
    }
    _status("Failed to add IP " + ip + " on '" + name + "': " + error);
    return false;
}

std::optional<std::string> WinNetConfigurator::route_interface_name(int if_index) const {
    if (!dialect_.routes_name_interface())
        return std::string();
    for (const auto& entry : list_interfaces())
        if (entry.index == if_index)
            return entry.name;
    return std::nullopt;
}

bool WinNetConfigurator::route_listed(const std::string& dest_ip, const std::string& gateway, int if_index,
                                      const std::string& if_name) const {
    return dialect_.routes_contain(runner_->run(dialect_.list_routes_command()), dest_ip, gateway, if_index,
                                   if_name);
}

bool WinNetConfigurator::route_exists_for_host(const std::string& dest_ip, const std::string& gateway,
                                               std::optional<int> if_index) const {
    if (!if_index)
        return false;
    const auto if_name = route_interface_name(*if_index);
    return if_name && route_listed(dest_ip, gateway, *if_index, *if_name);
}

bool WinNetConfigurator::ensure_host_route(const std::string& dest_ip, const std::string& gateway,
                                           std::optional<int> if_index) const {
    if (dest_ip.empty() || gateway.empty() || !if_index || *if_index == 0)
        return false;
    const std::string index = std::to_string(*if_index);
    const auto if_name = route_interface_name(*if_index);
    if (!if_name) {
        _status("Failed to add route for " + dest_ip + ": no interface has the index " + index);
        return false;
    }
    if (route_listed(dest_ip, gateway, *if_index, *if_name)) {
        _status("Route for " + dest_ip + " via " + gateway + " (if " + index + ") already exists.");
        return true;
    }
    const CommandResult r = runner_->run_rc(dialect_.add_route_command(dest_ip, gateway, *if_index, *if_name));
    if (r.rc == 0) {
        _status("Added persistent route " + dest_ip + " -> " + gateway + " (IF " + index + ").");
        return true;
    }
    _status("Failed to add route for " + dest_ip + ": " + strip(r.text));
    return false;
}

bool WinNetConfigurator::interface_has_ip6(const std::string& name, const std::string& ip) const {
    return dialect_.addresses6_contain(runner_->run(dialect_.show_addresses6_command(name)), ip);
}

bool WinNetConfigurator::ensure_ip6_on_interface(const std::string& name, const std::string& ip, int prefix) const {
    if (name.empty() || ip.empty())
        return false;
    if (interface_has_ip6(name, ip)) {
        _status("IPv6 " + ip + " already present on '" + name + "'.");
        return true;
    }
    const std::string shown = ip + "/" + std::to_string(prefix);
    const CommandResult r = runner_->run_rc(dialect_.add_address6_command(name, ip, prefix));
    if (r.rc == 0) {
        _status("Added IPv6 " + shown + " to '" + name + "'.");
        return true;
    }
    _status("Failed to add IPv6 " + shown + " on '" + name + "': " + strip(r.text));
    return false;
}

bool WinNetConfigurator::remove_ip6_from_interface(const std::string& name, const std::string& ip,
                                                   int prefix) const {
    if (name.empty() || ip.empty())
        return false;
    const std::string shown = ip + "/" + std::to_string(prefix);
    const CommandResult r = runner_->run_rc(dialect_.delete_address6_command(name, ip, prefix));
    if (r.rc == 0) {
        _status("Removed IPv6 " + shown + " from '" + name + "'.");
        return true;
    }
    _status("Failed to remove IPv6 " + shown + " from '" + name + "': " + strip(r.text));
    return false;
}

bool WinNetConfigurator::default_route6_exists(const std::string& gateway, const std::string& if_name) const {
    const auto index = find_ifindex(if_name);
    return dialect_.default_route6_listed(runner_->run(dialect_.list_routes6_command()), gateway, index.value_or(0),
                                          if_name);
}

bool WinNetConfigurator::ensure_default_route6(const std::string& gateway, const std::string& if_name) const {
    if (gateway.empty() || if_name.empty())
        return false;
    if (default_route6_exists(gateway, if_name)) {
        _status("IPv6 route ::/0 via " + gateway + " on '" + if_name + "' already exists.");
        return true;
    }
    const CommandResult r = runner_->run_rc(dialect_.add_default_route6_command(gateway, if_name));
    if (r.rc == 0) {
        _status("Added IPv6 route ::/0 -> " + gateway + " on '" + if_name + "'.");
        return true;
    }
    _status("Failed to add IPv6 route ::/0 via " + gateway + " on '" + if_name + "': " + strip(r.text));
    return false;
}

bool WinNetConfigurator::remove_default_route6(const std::string& gateway, const std::string& if_name) const {
    if (gateway.empty() || if_name.empty())
        return false;
    const CommandResult r = runner_->run_rc(dialect_.delete_default_route6_command(gateway, if_name));
    if (r.rc == 0) {
        _status("Removed IPv6 route ::/0 via " + gateway + " on '" + if_name + "'.");
        return true;
    }
    _status("Failed to remove IPv6 route ::/0 via " + gateway + " on '" + if_name + "': " + strip(r.text));
    return false;
}

} // namespace corvane
