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

// The words of a line that are IPv6 literals, bare or in the given brackets: as printed, and in
// canonical form.
struct V6Word {
    std::string_view printed;
    std::string canonical;
};

std::vector<V6Word> ipv6_words(std::string_view line, char open, char close) {
    std::vector<V6Word> found;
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
        if (word.find(':') == std::string_view::npos)
            continue;
        if (const auto a = IpAddress::parse(word); a && a->is_v6())
            found.push_back({word, a->text()});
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
        HopInfo info;
        info.hop = static_cast<int>(*hop);
        if (const auto v6 = ipv6_words(line, open, close); !v6.empty()) {
            const V6Word& last = v6.back();
            info.ip = last.canonical;
            // A name that is the address itself, however written, is no name.
            if (auto name = find_name_before(line, last.printed, open, close);
                name && *name != "*" && canonical_ip_text(*name) != info.ip)
                info.name = *name;
            if (several_responders)
                for (const auto& w : v6)
                    if (w.canonical != info.ip &&
                        std::find(info.others.begin(), info.others.end(), w.canonical) == info.others.end())
                        info.others.push_back(w.canonical);
        } else {
            const auto ips = find_ipv4_runs(line);
            if (ips.empty())
                continue;
            info.ip = ips.back();
            if (auto name = find_name_before(line, info.ip, open, close);
                name && *name != info.ip && *name != "*")
                info.name = *name;
            if (several_responders)
                for (auto& ip : responders(line, open, close))
                    if (ip != info.ip)
                        info.others.push_back(std::move(ip));
        }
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

const char* family_flag(IpFamily family) {
    return family == IpFamily::v6 ? "-6" : "-4";
}

bool is_v6(const std::string& ip) {
    const auto a = IpAddress::parse(ip);
    return a && a->is_v6();
}

// "Reply from ADDRESS: time=12ms" or "time<1ms" with an IPv6 address.
bool has_v6_reply(std::string_view text) {
    static constexpr std::string_view from = "reply from ";
    for (std::string_view line : split_lines(text)) {
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (line.size() - i < from.size() || !contains_nocase(line.substr(i, from.size()), from))
            continue;
        const std::string_view rest = line.substr(i + from.size());
        const auto colon = rest.find(": ");
        if (colon == std::string_view::npos || !is_v6(std::string(rest.substr(0, colon))))
            continue;
        const std::string_view after = rest.substr(colon + 2);
        if (after.size() > 5 && contains_nocase(after.substr(0, 4), "time") &&
            (after[4] == '=' || after[4] == '<'))
            return true;
    }
    return false;
}

class WindowsDialect final : public ToolDialect {
public:
    const char* name() const override { return "windows"; }

    Argv trace_command(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                       std::optional<IpFamily> family) const override {
        Argv argv{"tracert"};
        if (family)
            argv.emplace_back(family_flag(*family));
        if (no_dns)
            argv.emplace_back("-d");
        argv.insert(argv.end(), {"-h", std::to_string(max_hops), "-w", std::to_string(timeout_ms), target});
        return argv;
    }

    std::vector<HopInfo> parse_trace(std::string_view text) const override {
        return parse_trace_lines(text, '[', ']');
    }

    Argv ping_command(const std::string& ip, int timeout_ms, const std::string* source) const override {
        Argv argv{"ping"};
        if (is_v6(ip))
            argv.emplace_back("-6");
        argv.insert(argv.end(), {"-n", "1", "-w", std::to_string(timeout_ms)});
        if (source)
            argv.insert(argv.end(), {"-S", *source});
        argv.push_back(ip);
        return argv;
    }

    // ping's -v (TOS) is ignored since Windows XP, as IP_TOS is: marking needs a QoS policy.
    std::optional<std::string> mark_ping(Argv&, int) const override {
        return std::string("Windows' ping cannot mark its echoes (it ignores the TOS): a policy-based QoS rule "
                           "marks them");
    }

    Argv ping_help_command() const override { return {"ping", "/?"}; }

    bool ping_help_has_source(std::string_view help) const override {
        return help.find("-S") != std::string_view::npos && help.find("srcaddr") != std::string_view::npos;
    }

    PingReply parse_ping(std::string_view text) const override {
        // Only an echo reply carries a TTL; a router's "Destination host unreachable" answer
        // also starts with "Reply from" but is a lost round.
        // "PING: transmit failed. General failure." is what ping.exe says without a route.
        // An IPv6 echo reply shows no TTL: "Reply from 2001:db8::1: time=12ms", where a router's
        // report reads "Reply from 2001:db8::1: Destination host unreachable."
        return {contains_nocase(text, "TTL=") || has_v6_reply(text), find_time_ms(text),
                contains_nocase(text, "transmit failed")};
    }
};

// Seconds as traceroute and iputils ping take them: 800 ms -> "0.8".
std::string seconds_text(int ms) {
    return format_plain(static_cast<double>(ms) / 1000.0);
}

class LinuxDialect final : public ToolDialect {
public:
    const char* name() const override { return "linux"; }

    Argv trace_command(const std::string& target, bool no_dns, int max_hops, int timeout_ms,
                       std::optional<IpFamily> family) const override {
        Argv argv{"traceroute"};
        if (family)
            argv.emplace_back(family_flag(*family));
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
        Argv argv{"ping"};
        if (is_v6(ip))
            argv.emplace_back("-6");
        argv.insert(argv.end(), {"-n", "-c", "1", "-W", seconds_text(timeout_ms)});
        if (source)
            argv.insert(argv.end(), {"-I", *source});
        argv.push_back(ip);
        return argv;
    }

    // iputils ping -Q takes the whole TOS byte.
    std::optional<std::string> mark_ping(Argv& argv, int traffic_class) const override {
        argv.insert(argv.end() - 1, {"-Q", std::to_string(traffic_class)});
        return std::nullopt;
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
