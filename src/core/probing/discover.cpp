#include "core/probing/discover.h"

#include "core/platform/ip_address.h"
#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/probing/patterns.h"

#include <algorithm>

namespace corvane {

std::vector<HopInfo> discover_hops(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                                   CommandRunner& runner, const ToolDialect& dialect,
                                   std::optional<IpFamily> family) {
    return dialect.parse_trace(
        runner.run(dialect.trace_command(target, no_dns, max_hops, timeout_ms, family)));
}

std::string trace_destination(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        if (match_hop_number(line))
            break;
        for (const auto& [open, close] : {std::pair{'(', ')'}, std::pair{'[', ']'}}) {
            const auto start = line.find(open);
            if (start == std::string_view::npos)
                continue;
            const auto end = line.find(close, start + 1);
            if (end == std::string_view::npos)
                continue;
            const std::string_view inside = line.substr(start + 1, end - start - 1);
            if (const auto canonical = canonical_ip_text(inside))
                return *canonical;
        }
    }
    return {};
}

Discovery discover_path(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                        CommandRunner& runner, const ToolDialect& dialect, std::optional<IpFamily> family) {
    const std::string text = runner.run(dialect.trace_command(target, no_dns, max_hops, timeout_ms, family));
    // The header names the address the tool aimed at; tracert prints none for an address target.
    std::string destination = trace_destination(text);
    if (destination.empty())
        destination = canonical_ip_text(target).value_or("");
    return {dialect.parse_trace(text), std::move(destination)};
}

std::vector<HopInfo> with_destination(std::vector<HopInfo> hops, const std::string& destination) {
    if (hops.empty() || destination.empty())
        return hops;
    if (std::any_of(hops.begin(), hops.end(), [&](const HopInfo& h) { return h.ip == destination; }))
        return hops;
    int last = 0;
    for (const auto& h : hops)
        last = std::max(last, h.hop);
    HopInfo added{last + 1, destination, "", {}};
    added.traced = false;
    hops.push_back(std::move(added));
    return hops;
}

} // namespace corvane
