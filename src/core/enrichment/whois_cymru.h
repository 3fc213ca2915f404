// The bulk IP-to-ASN whois exchange on TCP: one verbose query for one address, the reply's last
// line read as "AS | address | prefix | country | registry | date | AS name".
// Thread-safe: every call opens its own connection.
#pragma once

#include "core/probing/whois_info.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr double WHOIS_TIMEOUT = 3.5;       // connect, send and the first receive
inline constexpr double WHOIS_TAIL_TIMEOUT = 0.3;  // each receive after the first data
inline constexpr std::size_t WHOIS_RECV_BYTES = 65535;
// A reply for one address is a few hundred bytes: one that goes on past either limit is not a
// reply but a service that never stops, and is given up.
inline constexpr std::size_t WHOIS_MAX_BYTES = 1 << 20;
inline constexpr double WHOIS_TAIL_LIMIT = WHOIS_TIMEOUT; // all the receives after the first data

// The request bytes: "begin\nverbose\n{address}\nend\n" (28 bytes for 192.0.2.1).
std::string whois_request(std::string_view address);

// Splits a reply line at every "|" with the white space around it, and at every other tab;
// each part stripped. Empty parts count.
std::vector<std::string> split_whois_fields(std::string_view line);

// The AS number of a reply's first field (already stripped): "AS64500" and "64500" give "64500",
// the service's "NA" (no AS) stays "NA"; anything else is not an AS number and gives nothing, so
// that a reply cannot put other text (control bytes, markup) where a number is shown.
std::string whois_asn_field(std::string_view field);

// The record from the reply bytes: decoded as UTF-8 (undecodable bytes dropped), split into
// lines at every line break, blank lines dropped, the last line split into fields. Absent when
// no line is left or the last one has fewer than 7 fields. asn is whois_asn_field of the first
// field; org and descr are the seventh.
std::optional<WhoisInfo> parse_whois_reply(std::string_view bytes);

// The whole exchange with host:port: connect, send the request, half-close, one receive waiting
// up to `timeout`, then receives of WHOIS_TAIL_TIMEOUT each until the peer closes or is silent.
// The received bytes, or absent on a refused or timed-out connection, no data within `timeout`,
// a reset, or a reply that goes on past WHOIS_MAX_BYTES or WHOIS_TAIL_LIMIT after its first data.
// An address with control or non-ASCII characters is refused (absent) so that it cannot add lines
// to the request.
std::optional<std::string> whois_exchange(const std::string& host, int port, std::string_view address,
                                          double timeout = WHOIS_TIMEOUT);

// The bulk whois step: the exchange with the configured service and the parsed reply.
std::optional<WhoisInfo> whois_cymru(const std::string& ip, double timeout = WHOIS_TIMEOUT);

} // namespace corvane
