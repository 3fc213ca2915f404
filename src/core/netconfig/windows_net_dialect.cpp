// netsh and route, as Windows prints them.
#include "core/netconfig/net_dialect.h"

#include "core/platform/utf8.h"

#include <limits>
#include <regex>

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

std::string regex_literal(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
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
        // Exactly five fields: destination, host mask, gateway, metric, interface index.
        std::regex pattern;
        try {
            pattern.assign(R"(^\s*)" + regex_literal(dest) + R"(\s+255\.255\.255\.255\s+)" +
                                 regex_literal(gateway) + R"(\s+\d+\s+)" + std::to_string(if_index) + R"(\s*$)");
        } catch (const std::regex_error&) {
            return false;
        }
        for (std::string_view raw : split_lines(text)) {
            const std::string line = strip(raw);
            if (std::regex_search(line, pattern))
                return true;
        }
        return false;
    }

    Argv add_route_command(const std::string& dest, const std::string& gateway, int if_index,
                           const std::string&) const override {
        return {"route", "-p", "add", dest, "mask", "255.255.255.255", gateway, "IF", std::to_string(if_index)};
    }
};

} // namespace

const NetDialect& windows_net_dialect() {
    // Never destroyed: detached monitor threads may still use it while the program exits.
    static const WindowsNetDialect* const d = new WindowsNetDialect;
    return *d;
}

} // namespace corvane
