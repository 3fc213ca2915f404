// The one way the program reads and changes the machine's network configuration: interfaces,
// local addresses and host routes, through the system's tools (netsh and route on Windows, ip on
// Linux). Nothing is cached; every operation runs its commands afresh on the calling thread and
// blocks until they end. Thread-safe: operations may run on several threads at once; status_cb
// is called on the thread that made the call.
#pragma once

#include "core/netconfig/net_dialect.h"
#include "core/platform/admin.h"
#include "core/platform/process.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Named after the system it was first written for; it is the configurator on every platform.
class WinNetConfigurator {
public:
    using StatusCallback = std::function<void(const std::string&)>;

    explicit WinNetConfigurator(StatusCallback status_cb = {},
                                std::shared_ptr<CommandRunner> runner = system_runner(),
                                const NetDialect& dialect = platform_net_dialect());

    // Receives every progress line; a callback that does nothing when none was given.
    StatusCallback status_cb;

    void _status(const std::string& msg) const;

    // Interfaces in the system's order; empty when the tool fails.
    std::vector<InterfaceEntry> list_interfaces() const;
    // The interface of the default route; "" when the tool fails, there is none, or the dialect
    // has no such query (the first listed interface is the default there).
    std::string default_route_interface() const;
    // The tools' dialect ("windows", "linux").
    const NetDialect& dialect() const { return dialect_; }
    // The first interface whose name equals `name` ignoring case; none for no match or "".
    std::optional<int> find_ifindex(const std::string& name) const;
    // Whether the interface's address listing shows `ip` as a whole address.
    bool interface_has_ip(const std::string& name, const std::string& ip) const;
    // True when the address was already there or has been added; reports one line either way.
    bool ensure_ip_on_interface(const std::string& name, const std::string& ip, const std::string& mask) const;
    // Whether the route listing holds the host route (mask 255.255.255.255) to dest_ip.
    bool route_exists_for_host(const std::string& dest_ip, const std::string& gateway,
                               std::optional<int> if_index) const;
    // True when the host route was already there or has been added; reports one line either way.
    bool ensure_host_route(const std::string& dest_ip, const std::string& gateway,
                           std::optional<int> if_index) const;

    // IPv6: the address (canonical text) with its prefix length on the interface, and the default
    // route ::/0 through `gateway` on it. The ensure calls are true when the address or route was
    // already there or has been added, the remove calls when it has been removed; each reports one
    // line either way.
    bool interface_has_ip6(const std::string& name, const std::string& ip) const;
    bool ensure_ip6_on_interface(const std::string& name, const std::string& ip, int prefix) const;
    bool remove_ip6_from_interface(const std::string& name, const std::string& ip, int prefix) const;
    bool default_route6_exists(const std::string& gateway, const std::string& if_name) const;
    bool ensure_default_route6(const std::string& gateway, const std::string& if_name) const;
    bool remove_default_route6(const std::string& gateway, const std::string& if_name) const;

private:
    // The interface's name for dialects whose routes name it; "" for the others, none when the
    // index is not listed.
    std::optional<std::string> route_interface_name(int if_index) const;
    bool route_listed(const std::string& dest_ip, const std::string& gateway, int if_index,
                      const std::string& if_name) const;

    std::shared_ptr<CommandRunner> runner_;
    const NetDialect& dialect_;
};

} // namespace corvane
