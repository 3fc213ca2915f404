#include "core/probing/tool_dialect.h"

#include "core/platform/utf8.h"
#include "core/probing/number.h"
#include "core/probing/patterns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace corvane {

namespace {

// Addresses that stand as whole words on the line, bare or in the given brackets, in order and
// without repeats: the responders of a traceroute line. A name that merely holds digits and dots
// ("10.0.0.1.example.test") is no address here.
std::vector<std::string> responders(std::string_view line, char open, char close) {
    std::vector<std::string> found;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            ++end;
        std::string_view word = line.substr(i, end - i);
        i = end;
        if (word.size() > 2 && word.front() == open && word.back() == close)
            word = word.substr(1, word.size() - 2);
        const auto runs = find_ipv4_runs(word);
        if (runs.size() == 1 && runs.front().size() == word.size() &&
            std::find(found.begin(), found.end(), runs.front()) == found.end())
            found.push_back(runs.front());
    }
    return found;
}

} // namespace

std::vector<HopInfo> parse_trace_lines(std::string_view text, char open, char close,
                                       bool several_responders) {
    std::vector<HopInfo> hops;
    for (std::string_view line : split_lines(text)) {
        const auto hop = match_hop_number(line);
        // Hops count from 1; a number that int cannot hold is no hop either (never wrapped).
        if (!hop || *hop < 1 || *hop > std::numeric_limits<int>::max())
            continue;
        const auto ips = find_ipv4_runs(line);
        if (ips.empty())
            continue;
        HopInfo info;
        info.hop = static_cast<int>(*hop);
        info.ip = ips.back();
        if (auto name = find_name_before(line, info.ip, open, close); name && *name != info.ip && *name != "*")
            info.name = *name;
        if (several_responders)
            for (auto& ip : responders(line, open, close))
                if (ip != info.ip)
                    info.others.push_back(std::move(ip));
        bool seen = false;
        for (const auto& h : hops)
            seen = seen || (h.hop == info.hop && h.ip == info.ip);
        if (!seen)
            hops.push_back(std::move(info));
    }
    return hops;
}

std::optional<std::int64_t> sample_ms(double ms) {
    // Whole milliseconds, as tracert and ping.exe show them: 14.9 -> 14, and anything under one
    // millisecond -> 1 (ping.exe prints "time<1ms").
    if (!std::isfinite(ms) || ms < 0 || ms >= 9.0e15)
        return std::nullopt;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(ms)));
}

namespace {

class WindowsDialect final : public ToolDialect {
public:
    const char* name() const override { return "windows"; }

    Argv trace_command(const std::string& target, bool no_dns, int max_hops, int timeout_ms) const override {
        Argv argv{"tracert"};
        if (no_dns)
            argv.emplace_back("-d");
        argv.insert(argv.end(), {"-h", std::to_string(max_hops), "-w", std::to_string(timeout_ms), target});
        return argv;
    }

    std::vector<HopInfo> parse_trace(std::string_view text) const override {
        return parse_trace_lines(text, '[', ']');
    }

    Argv ping_command(const std::string& ip, int timeout_ms, const std::string* source) const override {
        Argv argv{"ping", "-n", "1", "-w", std::to_string(timeout_ms)};
        if (source)
            argv.insert(argv.end(), {"-S", *source});
        argv.push_back(ip);
        return argv;
    }

    Argv ping_help_command() const override { return {"ping", "/?"}; }

    bool ping_help_has_source(std::string_view help) const override {
        return help.find("-S") != std::string_view::npos && help.find("srcaddr") != std::string_view::npos;
    }

    PingReply parse_ping(std::string_view text) const override {
        // Only an echo reply carries a TTL; a router's "Destination host unreachable" answer
        // also starts with "Reply from" but is a lost round.
        // "PING: transmit failed. General failure." is what ping.exe says without a route.
        return {contains_nocase(text, "TTL="), find_time_ms(text),
                contains_nocase(text, "transmit failed")};
    }
};

// Seconds as traceroute and iputils ping take them: 800 ms -> "0.8".
std::string seconds_text(int ms) { return format_plain(static_cast<double>(ms) / 1000.0); }

class LinuxDialect final : public ToolDialect {
public:
    const char* name() const override { return "linux"; }

    Argv trace_command(const std::string& target, bool no_dns, int max_hops, int timeout_ms) const override {
        Argv argv{"traceroute"};
        if (no_dns)
            argv.emplace_back("-n");
        argv.insert(argv.end(),
                    {"-m", std::to_string(max_hops), "-w", seconds_text(timeout_ms), "-q", "3", target});
        return argv;
    }

    std::vector<HopInfo> parse_trace(std::string_view text) const override {
        return parse_trace_lines(text, '(', ')', true);
    }

    Argv ping_command(const std::string& ip, int timeout_ms, const std::string* source) const override {
        Argv argv{"ping", "-n", "-c", "1", "-W", seconds_text(timeout_ms)};
        if (source)
            argv.insert(argv.end(), {"-I", *source});
        argv.push_back(ip);
        return argv;
    }

    Argv ping_help_command() const override { return {"ping", "-h"}; }

    bool ping_help_has_source(std::string_view help) const override {
        return help.find("-I") != std::string_view::npos;
    }

    PingReply parse_ping(std::string_view text) const override {
        PingReply reply;
        for (std::string_view line : split_lines(text)) {
            // "64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=0.060 ms"; errors such as
            // "Time to live exceeded" or "Destination Host Unreachable" carry no ttl=.
            if (!contains_nocase(line, "ttl=")) {
                // "ping: connect: Network is unreachable" (no route here); a router's report reads
                // "Destination Net Unreachable".
                reply.unsent = reply.unsent || contains_nocase(line, "network is unreachable");
                continue;
            }
            reply.ok = true;
            if (auto at = line.find("time="); at != std::string_view::npos) {
                const char* first = line.data() + at + 5;
                double ms = 0;
                if (std::from_chars(first, line.data() + line.size(), ms).ec == std::errc()) {
                    reply.rtt = sample_ms(ms);
                    if (reply.rtt)
                        reply.rtt_exact = ms;
                }
            }
            break;
        }
        return reply;
    }
};

} // namespace

const ToolDialect& windows_dialect() {
    // Never destroyed: detached monitor threads may still use it while the program exits.
    static const WindowsDialect* const d = new WindowsDialect;
    return *d;
}

const ToolDialect& linux_dialect() {
    // Never destroyed: detached monitor threads may still use it while the program exits.
    static const LinuxDialect* const d = new LinuxDialect;
    return *d;
}

} // namespace corvane
