// The command lines of the interface, address and route tools and the reading of their output,
// one dialect per operating system: netsh and route on Windows, ip on Linux. Dialects are
// stateless and thread-safe; both compile everywhere so that each can be tested from recorded
// output on any machine.
#pragma once

#include "core/platform/process.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One network interface as the system lists it.
struct InterfaceEntry {
    int index = 0;
    std::string name; // blanks inside allowed, e.g. "Ethernet 2"
    bool operator==(const InterfaceEntry&) const = default;
};

class NetDialect {
public:
    virtual ~NetDialect() = default;
    virtual const char* name() const = 0;

    virtual Argv list_interfaces_command() const = 0;
    // Entries in listing order; lines that are not entries (headings, rules) are skipped.
    virtual std::vector<InterfaceEntry> parse_interfaces(std::string_view text) const = 0;

    virtual Argv show_addresses_command(const std::string& if_name) const = 0;
    // Whether the listing shows `ip` as a whole address (10.0.0.1 is not in 10.0.0.12).
    virtual bool addresses_contain(std::string_view text, const std::string& ip) const = 0;

    // The command that adds the address, or none with `error` set when the arguments cannot be
    // put into this tool's form (e.g. a netmask that is no prefix).
    virtual std::optional<Argv> add_address_command(const std::string& if_name, const std::string& ip,
                                                    const std::string& mask, std::string& error) const = 0;

    // Whether routes name their interface (so the index must be turned into a name first).
    virtual bool routes_name_interface() const = 0;
    virtual Argv list_routes_command() const = 0;
    // Whether the route listing holds a host route to `dest` via `gateway` on the interface.
    virtual bool routes_contain(std::string_view text, const std::string& dest, const std::string& gateway,
                                int if_index, const std::string& if_name) const = 0;
    virtual Argv add_route_command(const std::string& dest, const std::string& gateway, int if_index,
                                   const std::string& if_name) const = 0;

    // The command that shows the default route, or none for a tool whose settings dialog offers
    // the first listed interface instead.
    virtual std::optional<Argv> default_route_command() const = 0;
    // The interface of the first default route in that command's output; "" when there is none.
    virtual std::string parse_default_route_interface(std::string_view text) const = 0;

    // IPv6: a profile's global address with its prefix length on an interface, and the IPv6
    // default route (::/0) through its gateway there, which may be link-local since the route
    // names the interface. Addresses are passed in their canonical text.
    virtual Argv show_addresses6_command(const std::string& if_name) const = 0;
    // Whether the listing shows `ip` (an IPv6 address, compared as an address, not as text).
    virtual bool addresses6_contain(std::string_view text, const std::string& ip) const = 0;
    virtual Argv add_address6_command(const std::string& if_name, const std::string& ip, int prefix) const = 0;
    virtual Argv delete_address6_command(const std::string& if_name, const std::string& ip, int prefix) const = 0;
    virtual Argv list_routes6_command() const = 0;
    // Whether the listing holds the default route via `gateway` on the interface.
    virtual bool default_route6_listed(std::string_view text, const std::string& gateway, int if_index,
                                       const std::string& if_name) const = 0;
    virtual Argv add_default_route6_command(const std::string& gateway, const std::string& if_name) const = 0;
    virtual Argv delete_default_route6_command(const std::string& gateway, const std::string& if_name) const = 0;
};

// netsh / route
const NetDialect& windows_net_dialect();
// ip (iproute2)
const NetDialect& linux_net_dialect();
// The dialect of the tools on this machine (net_dialect_posix.cpp / net_dialect_win.cpp).
const NetDialect& platform_net_dialect();

// Whether `ip` occurs in `text` with no digit or dot-and-digit joined to either end.
bool contains_whole_address(std::string_view text, std::string_view ip);

// Whether some blank-separated word of `text` is the IPv6 address `ip`, written in any of its
// forms, with or without a prefix length ("/64") or zone ("%eth0") after it.
bool contains_ipv6_word(std::string_view text, std::string_view ip);

// The prefix length of a dotted netmask such as 255.255.255.0, or none when it is not one.
std::optional<int> netmask_prefix_length(std::string_view mask);

} // namespace corvane
