#include "core/enrichment/whois_cymru.h"

#include "core/enrichment/asn_endpoints.h"
#include "core/platform/socket.h"
#include "core/platform/utf8.h"

#include <algorithm>
#include <chrono>

namespace corvane {

std::string whois_request(std::string_view address) {
    std::string r = "begin\nverbose\n";
    r.append(address);
    r += "\nend\n";
    return r;
}

std::vector<std::string> split_whois_fields(std::string_view line) {
    // Scans as the pattern \s*\|\s*|\t does, leftmost first: a run of white space counts as a
    // separator only when a bar follows it; a tab on its own is a separator of its own.
    std::vector<std::string> parts;
    std::size_t part_start = 0, i = 0;
    while (i < line.size()) {
        std::size_t j = i;
        while (std::size_t n = utf8_space_length(line, j))
            j += n;
        if (j < line.size() && line[j] == '|') {
            parts.push_back(strip(line.substr(part_start, i - part_start)));
            ++j;
            while (std::size_t n = utf8_space_length(line, j))
                j += n;
            part_start = i = j;
        } else if (line[i] == '\t') {
            parts.push_back(strip(line.substr(part_start, i - part_start)));
            part_start = i = i + 1;
        } else {
            const std::size_t n = utf8_sequence_length(line, i);
            i += n ? n : 1;
        }
    }
    parts.push_back(strip(line.substr(part_start)));
    return parts;
}

std::string whois_asn_field(std::string_view field) {
    std::string_view digits = field;
    if (digits.starts_with("AS"))
        digits.remove_prefix(2);
    if (field == "NA" || (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
                              return c >= '0' && c <= '9';
                          })))
        return std::string(field == "NA" ? field : digits);
    return {};
}

std::optional<WhoisInfo> parse_whois_reply(std::string_view bytes) {
    const std::string text = utf8_drop_invalid(bytes);
    std::string last;
    bool any = false;
    for (std::string_view line : split_lines(text)) {
        std::string s = strip(line);
        if (!s.empty()) {
            last = std::move(s);
            any = true;
        }
    }
    if (!any)
        return std::nullopt;
    const std::vector<std::string> parts = split_whois_fields(last);
    if (parts.size() < 7)
        return std::nullopt;
    WhoisInfo info;
    info.asn = whois_asn_field(parts[0]);
    info.org = parts[6];
    info.descr = parts[6];
    return info;
}

std::optional<std::string> whois_exchange(const std::string& host, int port, std::string_view address,
                                          double timeout) {
    for (unsigned char c : address)
        if (c < 0x20 || c >= 0x7f)
            return std::nullopt;
    const auto to = resolve_ipv4(host, port);
    if (!to)
        return std::nullopt;
    Socket s = Socket::tcp();
    if (!s.valid() || !s.set_timeout(timeout) || !s.connect(*to, timeout) || !s.send_all(whois_request(address)) ||
        !s.shutdown_send())
        return std::nullopt;
    RecvResult first = s.recv(WHOIS_RECV_BYTES);
    if (first.status == RecvStatus::error || first.status == RecvStatus::timeout)
        return std::nullopt;
    std::string data = std::move(first.bytes);
    if (first.status == RecvStatus::data) {
        s.set_timeout(WHOIS_TAIL_TIMEOUT);
        const auto tail_end =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(WHOIS_TAIL_LIMIT);
        for (;;) {
            RecvResult more = s.recv(WHOIS_RECV_BYTES);
            if (more.status == RecvStatus::error)
                return std::nullopt;
            if (more.status != RecvStatus::data)
                break; // closed by the service, or silent: keep what has arrived
            data += more.bytes;
            // Each receive is bounded, the sum of them too: a service that keeps sending is cut off.
            if (data.size() > WHOIS_MAX_BYTES || std::chrono::steady_clock::now() >= tail_end)
                return std::nullopt;
        }
    }
    return data;
}

std::optional<WhoisInfo> whois_cymru(const std::string& ip, double timeout) {
    const AsnEndpoints e = asn_endpoints_from_env();
    const auto bytes = whois_exchange(e.whois_host, e.whois_port, ip, timeout);
    if (!bytes)
        return std::nullopt;
    return parse_whois_reply(*bytes);
}

} // namespace corvane
