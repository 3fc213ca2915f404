// netsh and route, as Windows prints them.
#include "core/netconfig/net_dialect.h"

#include "core/platform/utf8.h"

#include <algorithm>
#include <limits>

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i]))
        ++i;
    return i;
}

// End of a run of one or more white-space characters starting at i; i itself when there is none.
std::size_t skip_space(std::string_view s, std::size_t i) {
    while (i < s.size())
        if (std::size_t n = utf8_space_length(s, i))
            i += n;
        else
            break;
    return i;
}

std::size_t skip_non_space(std::string_view s, std::size_t i) {
    while (i < s.size() && utf8_space_length(s, i) == 0)
        ++i;
    return i;
}

// A listing line: index, two numbers, one word, then the name (the rest of the line).
std::optional<InterfaceEntry> parse_interface_line(std::string_view line) {
    std::size_t i = skip_digits(line, 0);
    if (i == 0)
        return std::nullopt;
    const std::string_view digits = line.substr(0, i);
    for (int field = 0; field < 3; ++field) {
        const std::size_t gap = skip_space(line, i);
        if (gap == i)
            return std::nullopt;
        i = field < 2 ? skip_digits(line, gap) : skip_non_space(line, gap);
        if (i == gap)
            return std::nullopt;
    }
    const std::size_t gap = skip_space(line, i);
    if (gap == i || gap >= line.size())
        return std::nullopt;
    long long index = 0;
    for (char c : digits) {
        index = index * 10 + (c - '0');
        if (index > std::numeric_limits<int>::max())
            return std::nullopt; // no real interface index is that large
    }
    return InterfaceEntry{static_cast<int>(index), strip(line.substr(gap))};
}

// The fields of a line between runs of ASCII white space.
std::vector<std::string_view> ascii_fields(std::string_view line) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    std::vector<std::string_view> out;
    std::size_t i = line.find_first_not_of(blanks);
    while (i != std::string_view::npos) {
        const std::size_t end = std::min(line.find_first_of(blanks, i), line.size());
        out.push_back(line.substr(i, end - i));
        i = line.find_first_not_of(blanks, end);
    }
    return out;
}

class WindowsNetDialect : public NetDialect {
public:
    const char* name() const override { return "windows"; }

    Argv list_interfaces_command() const override { return {"netsh", "interface", "ipv4", "show", "interfaces"}; }

    std::vector<InterfaceEntry> parse_interfaces(std::string_view text) const override {
        std::vector<InterfaceEntry> out;
        for (std::string_view raw : split_lines(text)) {
            const std::string line = strip(raw);
            if (auto entry = parse_interface_line(line))
                out.push_back(std::move(*entry));
        }
        return out;
    }

    Argv show_addresses_command(const std::string& if_name) const override {
        return {"netsh", "interface", "ip", "show", "address", "name=" + if_name};
    }

    bool addresses_contain(std::string_view text, const std::string& ip) const override {
        return contains_whole_address(text, ip);
    }

    std::optional<Argv> add_address_command(const std::string& if_name, const std::string& ip,
                                            const std::string& mask, std::string&) const override {
        return Argv{"netsh", "interface", "ip", "add", "address", "name=" + if_name, ip, mask};
    }

    bool routes_name_interface() const override { return false; }

    Argv list_routes_command() const override { return {"route", "print", "-4"}; }

    bool routes_contain(std::string_view text, const std::string& dest, const std::string& gateway, int if_index,
                        const std::string&) const override {
        // Exactly five fields: destination, host mask, gateway, metric, interface index. (A scan,
        // not std::regex: its matcher recurses per character and overflows the stack on long lines.)
        const std::string index = std::to_string(if_index);
        for (std::string_view raw : split_lines(text)) {
            const std::string line = strip(raw);
            const auto f = ascii_fields(line);
            if (f.size() == 5 && f[0] == dest && f[1] == "255.255.255.255" && f[2] == gateway &&
                skip_digits(f[3], 0) == f[3].size() && f[4] == index)
                return true;
        }
        return false;
    }

    Argv add_route_command(const std::string& dest, const std::string& gateway, int if_index,
                           const std::string&) const override {
        return {"route", "-p", "add", dest, "mask", "255.255.255.255", gateway, "IF", std::to_string(if_index)};
    }

    // The settings dialog offers the first listed adapter here.
    std::optional<Argv> default_route_command() const override { return std::nullopt; }
    std::string parse_default_route_interface(std::string_view) const override { return {}; }

    Argv show_addresses6_command(const std::string& if_name) const override {
        return {"netsh", "interface", "ipv6", "show", "addresses", "interface=" + if_name};
    }

    // "Address 2001:db8:1::10 Parameters" heads each address of the interface.
    bool addresses6_contain(std::string_view text, const std::string& ip) const override {
        return contains_ipv6_word(text, ip);
    }

    Argv add_address6_command(const std::string& if_name, const std::string& ip, int prefix) const override {
        return {"netsh", "interface", "ipv6", "add", "address", "interface=" + if_name,
                "address=" + ip + "/" + std::to_string(prefix)};
    }

    Argv delete_address6_command(const std::string& if_name, const std::string& ip, int) const override {
        return {"netsh", "interface", "ipv6", "delete", "address", "interface=" + if_name, "address=" + ip};
    }

    Argv list_routes6_command() const override { return {"netsh", "interface", "ipv6", "show", "route"}; }

    // "No       Manual    256  ::/0                       12  fe80::1": publish, type, metric,
    // prefix, interface index, gateway.
    bool default_route6_listed(std::string_view text, const std::string& gateway, int if_index,
                               const std::string&) const override {
        const std::string index = std::to_string(if_index);
        for (std::string_view raw : split_lines(text)) {
            const auto f = ascii_fields(raw);
            if (f.size() == 6 && f[3] == "::/0" && f[4] == index && contains_ipv6_word(f[5], gateway))
                return true;
        }
        return false;
    }

    Argv add_default_route6_command(const std::string& gateway, const std::string& if_name) const override {
        return {"netsh", "interface", "ipv6", "add", "route", "prefix=::/0", "interface=" + if_name,
                "nexthop=" + gateway};
    }

    Argv delete_default_route6_command(const std::string& gateway, const std::string& if_name) const override {
        return {"netsh", "interface", "ipv6", "delete", "route", "prefix=::/0", "interface=" + if_name,
                "nexthop=" + gateway};
    }
};

} // namespace

const NetDialect& windows_net_dialect() {
    // Never destroyed: detached monitor threads may still use it while the program exits.
    static const WindowsNetDialect* const d = new WindowsNetDialect;
    return *d;
}

} // namespace corvane
