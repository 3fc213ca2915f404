// The command lines of the trace and ping tools and the reading of their output, one dialect per
// operating system. Dialects are stateless and thread-safe; both compile everywhere so that each
// can be tested from recorded output on any machine.
#pragma once

#include "core/platform/ip_address.h"
#include "core/platform/process.h"
#include "core/probing/hop_info.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// What one ping round said.
struct PingReply {
    // A constructor rather than an aggregate, so that {ok, rtt} stays complete without rtt_exact.
    PingReply(bool ok = false, std::optional<std::int64_t> rtt = std::nullopt, bool unsent = false,
              std::optional<double> rtt_exact = std::nullopt)
        : ok(ok), rtt(rtt), unsent(unsent), rtt_exact(rtt_exact) {}
    // A time in the place of the unsent flag would silently read as true.
    template <class Time>
    requires std::floating_point<Time> PingReply(bool, std::optional<std::int64_t>, Time)
    = delete;

    bool ok = false;                 // an echo reply came back
    std::optional<std::int64_t> rtt; // whole milliseconds, when the output shows one
    bool unsent = false;             // the request could not leave this machine (no route, link down)
    std::optional<double> rtt_exact; // the milliseconds as shown, where finer than whole ones
};

class ToolDialect {
public:
    virtual ~ToolDialect() = default;
    virtual const char* name() const = 0;

    // With `family`, the trace is told to use it ("-4"/"-6" first); without, the tool chooses.
    virtual Argv trace_command(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                               std::optional<IpFamily> family = std::nullopt) const = 0;
    // Hops in trace order, without duplicate (hop number, address) pairs.
    virtual std::vector<HopInfo> parse_trace(std::string_view text) const = 0;

    // One echo request waiting timeout_ms for its reply, from `source` when one is given; an
    // IPv6 `ip` is pinged with "-6" first.
    virtual Argv ping_command(const std::string& ip, int timeout_ms, const std::string* source) const = 0;
    // Marks a ping_command with a traffic class (the TOS byte, DSCP << 2): none when it did, else
    // the line that says why this ping cannot.
    virtual std::optional<std::string> mark_ping(Argv& argv, int traffic_class) const {
        (void)argv, (void)traffic_class;
        return std::string("this ping cannot mark its echoes");
    }
    virtual Argv ping_help_command() const = 0;
    // Whether the help text shows that ping takes a source address.
    virtual bool ping_help_has_source(std::string_view help) const = 0;
    virtual PingReply parse_ping(std::string_view text) const = 0;
};

// A measured round-trip time as a sample holds it: whole milliseconds, floored, at least 1
// (0.060 -> 1, 14.9 -> 14); none for a value that is not a time.
std::optional<std::int64_t> sample_ms(double ms);

// tracert / ping.exe
const ToolDialect& windows_dialect();
// traceroute / iputils ping
const ToolDialect& linux_dialect();
// The dialect of the tools on this machine.
const ToolDialect& platform_dialect();

// Shared trace reading: hop number at the start, the last address on the line, and a name in
// front of that address in the given brackets ("[" "]" for tracert, "(" ")" for traceroute).
// A line that shows IPv6 addresses (words that are IPv6 literals, bare or in those brackets) gives
// the last of them, in canonical form; other lines are read for IPv4 addresses.
// With `several_responders` (traceroute prints every address that answered one of a hop's
// probes), the line's other addresses become the hop's `others`.
std::vector<HopInfo> parse_trace_lines(std::string_view text, char open, char close,
                                       bool several_responders = false);

} // namespace corvane
