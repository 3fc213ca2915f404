// ip (iproute2), as Linux prints it. Routes and addresses name their interface.
#include "core/netconfig/net_dialect.h"

#include "core/platform/utf8.h"

#include <limits>

namespace corvane {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "3: veth0@if4: <BROADCAST,...> mtu 1500 ..." gives (3, veth0).
std::optional<InterfaceEntry> parse_link_line(std::string_view line) {
    std::size_t i = 0;
    long long index = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        index = index * 10 + (line[i++] - '0');
        if (index > std::numeric_limits<int>::max())
            return std::nullopt;
    }
    if (i == 0 || line.compare(i, 2, ": ") != 0)
        return std::nullopt;
    i += 2;
    const std::size_t colon = line.find(':', i);
    if (colon == std::string_view::npos || colon == i)
        return std::nullopt;
    std::string_view name = line.substr(i, colon - i);
    // A link with a peer or parent shows it after the last "@" ("veth0@if4", "eth0.10@eth0").
    if (const std::size_t at = name.rfind('@'); at != std::string_view::npos && at > 0)
        name = name.substr(0, at);
    return InterfaceEntry{static_cast<int>(index), std::string(name)};
}

class LinuxNetDialect : public NetDialect {
public:
    const char* name() const override { return "linux"; }

    Argv list_interfaces_command() const override { return {"ip", "-o", "link", "show"}; }

    std::vector<InterfaceEntry> parse_interfaces(std::string_view text) const override {
        std::vector<InterfaceEntry> out;
        for (std::string_view line : split_lines(text))
            if (auto entry = parse_link_line(line))
                out.push_back(std::move(*entry));
        return out;
    }

    Argv show_addresses_command(const std::string& if_name) const override {
        return {"ip", "-o", "-4", "addr", "show", "dev", if_name};
    }

    // "2: eth0    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth0\ ..."
    bool addresses_contain(std::string_view text, const std::string& ip) const override {
        if (ip.empty())
            return false;
        for (std::string_view line : split_lines(text)) {
            const auto f = fields(line);
            for (std::size_t k = 0; k + 1 < f.size(); ++k)
                if (f[k] == "inet" && f[k + 1].substr(0, f[k + 1].find('/')) == ip)
                    return true;
        }
        return false;
    }

    std::optional<Argv> add_address_command(const std::string& if_name, const std::string& ip,
                                            const std::string& mask, std::string& error) const override {
        const auto prefix = netmask_prefix_length(mask);
        if (!prefix) {
            error = "invalid netmask: " + mask;
            return std::nullopt;
        }
        return Argv{"ip", "addr", "add", ip + "/" + std::to_string(*prefix), "dev", if_name};
    }

    bool routes_name_interface() const override { return true; }

    Argv list_routes_command() const override { return {"ip", "-4", "route", "show"}; }

    // "203.0.113.7 via 192.0.2.1 dev eth_a proto static": the destination first, then the gateway
    // and the device as "via" and "dev" pairs.
    bool routes_contain(std::string_view text, const std::string& dest, const std::string& gateway, int,
                        const std::string& if_name) const override {
        for (std::string_view line : split_lines(text)) {
            const auto f = fields(line);
            if (f.empty() || (f[0] != dest && f[0] != dest + "/32"))
                continue;
            bool via = false, dev = false;
            for (std::size_t k = 1; k + 1 < f.size(); ++k) {
                via = via || (f[k] == "via" && f[k + 1] == gateway);
                dev = dev || (f[k] == "dev" && f[k + 1] == if_name);
            }
            if (via && dev)
                return true;
        }
        return false;
    }

    Argv add_route_command(const std::string& dest, const std::string& gateway, int,
                           const std::string& if_name) const override {
        return {"ip", "route", "add", dest + "/32", "via", gateway, "dev", if_name};
    }

    std::optional<Argv> default_route_command() const override {
        return Argv{"ip", "-4", "route", "show", "default"};
    }

    // "default via 192.0.2.1 dev eth0 proto dhcp metric 100": the device after "dev".
    std::string parse_default_route_interface(std::string_view text) const override {
        for (std::string_view line : split_lines(text)) {
            const auto f = fields(line);
            if (f.empty() || f[0] != "default")
                continue;
            for (std::size_t k = 1; k + 1 < f.size(); ++k)
                if (f[k] == "dev")
                    return std::string(f[k + 1]);
        }
        return {};
    }

    Argv show_addresses6_command(const std::string& if_name) const override {
        return {"ip", "-o", "-6", "addr", "show", "dev", if_name};
    }

    // "2: eth0    inet6 2001:db8:1::10/64 scope global \       valid_lft forever ..."
    bool addresses6_contain(std::string_view text, const std::string& ip) const override {
        for (std::string_view line : split_lines(text)) {
            const auto f = fields(line);
            for (std::size_t k = 0; k + 1 < f.size(); ++k)
                if (f[k] == "inet6" && contains_ipv6_word(f[k + 1], ip))
                    return true;
        }
        return false;
    }

    Argv add_address6_command(const std::string& if_name, const std::string& ip, int prefix) const override {
        return {"ip", "-6", "addr", "add", ip + "/" + std::to_string(prefix), "dev", if_name};
    }

    Argv delete_address6_command(const std::string& if_name, const std::string& ip, int prefix) const override {
        return {"ip", "-6", "addr", "del", ip + "/" + std::to_string(prefix), "dev", if_name};
    }

    Argv list_routes6_command() const override { return {"ip", "-6", "route", "show", "default"}; }

    // "default via fe80::1 dev eth0 proto static metric 1024 pref medium"
    bool default_route6_listed(std::string_view text, const std::string& gateway, int,
                               const std::string& if_name) const override {
        for (std::string_view line : split_lines(text)) {
            const auto f = fields(line);
            if (f.empty() || (f[0] != "default" && f[0] != "::/0"))
                continue;
            bool via = false, dev = false;
            for (std::size_t k = 1; k + 1 < f.size(); ++k) {
                via = via || (f[k] == "via" && contains_ipv6_word(f[k + 1], gateway));
                dev = dev || (f[k] == "dev" && f[k + 1] == if_name);
            }
            if (via && dev)
                return true;
        }
        return false;
    }

    Argv add_default_route6_command(const std::string& gateway, const std::string& if_name) const override {
        return {"ip", "-6", "route", "add", "default", "via", gateway, "dev", if_name};
    }

    Argv delete_default_route6_command(const std::string& gateway, const std::string& if_name) const override {
        return {"ip", "-6", "route", "del", "default", "via", gateway, "dev", if_name};
    }
};

} // namespace

const NetDialect& linux_net_dialect() {
    // Never destroyed: detached monitor threads may still use it while the program exits.
    static const LinuxNetDialect* const d = new LinuxNetDialect;
    return *d;
}

} // namespace corvane
