#include "core/notify/webhook.h"

#include "core/probing/address.h"

#include "core/platform/json_text.h"
#include "core/probing/number.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace corvane {

namespace {

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void set_header(std::vector<HttpHeader>& headers, std::string name, std::string value) {
    const std::string key = lower(name);
    for (auto& h : headers) {
        if (lower(h.first) == key) {
            h.first = std::move(name);
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// The first `limit` characters of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t limit) {
    std::size_t n = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == limit)
                break;
            ++n;
        }
    }
    return std::string(s.substr(0, i));
}

// One table line: each cell left-justified to its width (never cut), joined by two blanks. A
// backquote in a cell becomes ' so that text from other people's servers cannot close the code
// fence around the table and have the rest read as chat markup.
std::string pad(const std::vector<std::string>& row, const std::vector<std::size_t>& widths) {
    std::string out;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i)
            out += "  ";
        std::string cell = row[i];
        std::replace(cell.begin(), cell.end(), '`', '\'');
        out += cell;
        const std::size_t len = code_points(row[i]);
        if (len < widths[i])
            out.append(widths[i] - len, ' ');
    }
    return out;
}

// The address column is 15 wide, room for any IPv4 address; an IPv6 one (up to 39 characters)
// widens it for the whole table, so that the columns after it stay aligned.
void widen_for_ipv6(std::size_t& width, const std::string& ip) {
    if (is_ipv6_literal(ip))
        width = std::max(width, ip.size());
}

std::string opt_cell(const std::optional<Num>& v) {
    return v ? format_plain(*v) : std::string();
}
std::string opt_cell(const std::optional<double>& v) {
    return v ? format_plain(*v) : std::string();
}

void stats_cells(std::vector<std::string>& row, const ProbeStats& st) {
    row.push_back(st.win_sent > 0 ? format_fixed1(st.win_loss) : std::string());
    row.push_back(opt_cell(st.avg_rtt));
    row.push_back(opt_cell(st.p95_rtt));
    row.push_back(opt_cell(st.jitter));
}

constexpr std::size_t SNAPSHOT_ROWS = 18;
constexpr std::string_view FENCE = "```";

std::string fenced(const std::vector<std::string>& lines) {
    std::string out(FENCE);
    for (const auto& l : lines) {
        out += '\n';
        out += l;
    }
    out += '\n';
    out += FENCE;
    return out;
}

} // namespace

std::string webhook_body(std::string_view message) {
    return "{\"text\": " + json_ascii_string(message) + "}";
}

HeaderMembers header_members(const std::string& text) {
    HeaderMembers out;
    nlohmann::ordered_json parsed;
    try {
        parsed = nlohmann::ordered_json::parse(text.empty() ? std::string("{}") : text);
    } catch (const nlohmann::json::exception& e) {
        out.error = e.what();
        return out;
    }
    if (!parsed.is_object()) {
        out.error = HEADERS_NOT_OBJECT;
        return out;
    }
    for (const auto& [name, value] : parsed.items())
        out.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

HeaderMembers webhook_test_headers(const std::string& text) {
    HeaderMembers out = header_members(text);
    if (!out.error && out.headers.empty())
        out.headers.emplace_back("Content-Type", "application/json");
    return out;
}

std::vector<HttpHeader> webhook_headers(const std::string& headers_json) {
    std::vector<HttpHeader> headers;
    bool has_content_type = false;
    for (auto& [name, value] : header_members(headers_json).headers) {
        if (name == "Content-Type")
            has_content_type = true;
        set_header(headers, std::move(name), std::move(value));
    }
    if (!has_content_type)
        set_header(headers, "Content-Type", "application/json");
    return headers;
}

std::vector<std::string> SnapshotTable::lines() const {
    std::vector<std::string> out;
    if (empty())
        return out;
    out.push_back(pad(heading, widths));
    out.push_back(pad(dashes, widths));
    for (const auto& r : rows)
        out.push_back(pad(r, widths));
    return out;
}

std::string fenced_snapshot(const SnapshotTable& table) {
    return table.empty() ? std::string() : fenced(table.lines());
}

SnapshotTable icmp_snapshot_table(const TargetView& tw) {
    SnapshotTable t;
    t.widths = {3, 15, 22, 5, 4, 4, 4};
    t.heading = {"hop", "ip", "org", "win%", "avg", "p95", "jit"};
    t.dashes = {"---", "---", "---", "---", "---", "---", "---"};
    const std::size_t n = std::min(tw.hops.size(), SNAPSHOT_ROWS);
    for (std::size_t i = 0; i < n; ++i) {
        const HopInfo& h = tw.hops[i];
        const HopView* mon = nullptr;
        for (const auto& m : tw.monitors) {
            if (m.hop.hop == h.hop && m.hop.ip == h.ip) {
                mon = &m;
                break;
            }
        }
        const WhoisInfo* who = nullptr;
        if (mon && mon->whois)
            who = mon->whois.get();
        else if (tw.whois_cache) {
            auto it = tw.whois_cache->find(h.ip);
            if (it != tw.whois_cache->end())
                who = &it->second;
        }
        widen_for_ipv6(t.widths[1], h.ip);
        std::vector<std::string> row = {std::to_string(h.hop), h.ip, who ? first_chars(who->org, 22) : ""};
        if (mon)
            stats_cells(row, mon->stats);
        else
            row.insert(row.end(), 4, std::string());
        t.rows.push_back(std::move(row));
    }
    return t;
}

SnapshotTable sip_snapshot_table(const TargetView& tw) {
    SnapshotTable t;
    if (tw.sip_monitors.empty())
        return t;
    t.widths = {15, 5, 5, 5, 4, 4, 4, 12};
    t.heading = {"srv", "port", "proto", "win%", "avg", "p95", "jit", "last"};
    t.dashes = {"---", "---", "---", "---", "---", "---", "---", "----"};
    const std::size_t n = std::min(tw.sip_monitors.size(), SNAPSHOT_ROWS);
    for (std::size_t i = 0; i < n; ++i) {
        const SipView& p = tw.sip_monitors[i];
        widen_for_ipv6(t.widths[0], p.server_ip);
        std::vector<std::string> row = {p.server_ip, std::to_string(p.port), p.proto};
        stats_cells(row, p.stats);
        row.push_back(p.stats.last_status);
        t.rows.push_back(std::move(row));
    }
    return t;
}

std::string format_icmp_snapshot(const TargetView& tw) {
    return fenced_snapshot(icmp_snapshot_table(tw));
}

std::string format_sip_snapshot(const TargetView& tw) {
    return fenced_snapshot(sip_snapshot_table(tw));
}

} // namespace corvane
