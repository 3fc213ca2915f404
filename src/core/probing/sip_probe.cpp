#include "core/probing/sip_probe.h"

#include "core/platform/ip_address.h"
#include "core/platform/socket.h"
#include "core/platform/tls.h"
#include "core/platform/utf8.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace corvane {
namespace {

// First code points of the Unicode decimal-digit runs (each run is ten digits, 0 to 9): a
// status code is matched as any run of decimal digits, not only ASCII ones.
constexpr std::array<char32_t, 66> DIGIT_RUNS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// The code point of the well-formed sequence of `len` bytes at s[i].
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
    case 1:
        return b(0);
    case 2:
        return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
               (b(3) & 0x3F);
    }
}

// Byte length of the decimal digit at s[i], or 0 when none starts there.
std::size_t digit_length(std::string_view s, std::size_t i) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0)
        return 0;
    const char32_t c = code_point(s, i, len);
    auto it = std::upper_bound(DIGIT_RUNS.begin(), DIGIT_RUNS.end(), c);
    if (it == DIGIT_RUNS.begin())
        return 0;
    return c - *(it - 1) < 10 ? len : 0;
}

std::string_view rest_of_line(std::string_view s, std::size_t from) {
    const std::size_t end = s.find_first_of("\r\n", from);
    return s.substr(from, end == std::string_view::npos ? s.npos : end - from);
}

// Matches "SIP/2.0", white space, digits, white space and at least one character other than
// CR and LF at `pos`, as a backtracking matcher would: white space spans line ends, and when the
// white space after the code runs to the end of the text, the reason starts at its last
// character that is not a line end. The status, or none.
std::optional<std::string> status_line_at(std::string_view s, std::size_t pos) {
    constexpr std::string_view magic = "SIP/2.0";
    if (s.substr(pos, magic.size()) != magic)
        return std::nullopt;
    std::size_t i = pos + magic.size();

    const std::size_t gap_start = i;
    while (std::size_t n = utf8_space_length(s, i))
        i += n;
    if (i == gap_start)
        return std::nullopt;

    const std::size_t code_start = i;
    while (std::size_t n = digit_length(s, i))
        i += n;
    if (i == code_start)
        return std::nullopt;
    const std::string_view code = s.substr(code_start, i - code_start);

    std::vector<std::size_t> blanks; // start of each white-space character after the code
    while (std::size_t n = utf8_space_length(s, i)) {
        blanks.push_back(i);
        i += n;
    }
    if (blanks.empty())
        return std::nullopt;

    std::size_t reason_start;
    if (i < s.size()) {
        reason_start = i; // not white space, so not a line end either
    } else {
        // At least one white-space character must stay before the reason.
        std::size_t k = blanks.size();
        while (--k >= 1 && (s[blanks[k]] == '\r' || s[blanks[k]] == '\n')) {
        }
        if (k < 1)
            return std::nullopt;
        reason_start = blanks[k];
    }
    std::string status(code);
    status += ' ';
    status += rest_of_line(s, reason_start);
    return status;
}

} // namespace

std::string sip_reply_status(std::string_view text) {
    std::size_t pos = 0;
    for (;;) {
        if (auto status = status_line_at(text, pos))
            return *status;
        const std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos)
            return "OK";
        pos = lf + 1;
    }
}

std::string gen_sip_options(const std::string& host_ip, const std::string& from_user, const std::string& local_ip,
                            const std::string& proto, const WallClock& clock) {
    std::string token = proto.empty() ? std::string("UDP") : proto;
    std::transform(token.begin(), token.end(), token.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::int64_t branch = epoch_ms(clock.now()) % 10000000;
    const std::int64_t callid = epoch_ms(clock.now());
    // IPv6 addresses go in brackets wherever a SIP host stands (RFC 3261 25.1, RFC 5118); such a
    // request asks for the reply at the port it came from (rport, RFC 3581), as its Via names
    // port 5060 and the socket sends from another.
    const auto host_of = [](const std::string& text) {
        const auto a = IpAddress::parse(text);
        return a && a->is_v6() ? a->host_text() : text;
    };
    const std::string host = host_of(host_ip);
    const std::string local = host_of(local_ip);
    const bool v6 = host != host_ip || local != local_ip;
    std::string r;
    r.reserve(320);
    r += "OPTIONS sip:" + host + " SIP/2.0\r\n";
    r += "Via: SIP/2.0/" + token + " " + local + ":5060;branch=z9hG4bK" + std::to_string(branch) +
         (v6 ? ";rport" : "") + "\r\n";
    r += "Max-Forwards: 70\r\n";
    r += "From: <sip:" + from_user + "@" + local + ">\r\n";
    r += "To: <sip:" + host + ">\r\n";
    r += "Call-ID: " + std::to_string(callid) + "@" + local + "\r\n";
    r += "CSeq: 1 OPTIONS\r\n";
    r += "Contact: <sip:" + from_user + "@" + local + ">\r\n";
    r += "Content-Length: 0\r\n";
    r += "\r\n";
    return r;
}

std::shared_ptr<SIPProbe> SIPProbe::create(std::string server_ip, int port, std::string proto, int window,
                                           double interval, double timeout, std::optional<std::string> local_ip,
                                           const WallClock& clock, MonotonicClock monotonic) {
    return std::shared_ptr<SIPProbe>(new SIPProbe(std::move(server_ip), port, std::move(proto), window, interval,
                                                  timeout, std::move(local_ip), clock, std::move(monotonic)));
}

namespace {
std::string upper_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
} // namespace

SIPProbe::SIPProbe(std::string server_ip, int port, std::string proto, int window, double interval, double timeout,
                   std::optional<std::string> local_ip, const WallClock& clock, MonotonicClock monotonic)
    : ProbeMonitor(std::max(5, window), std::max(0.5, interval), /*keeps_status=*/true),
      server_ip(std::move(server_ip)), port(port), proto(upper_ascii(std::move(proto))), timeout(timeout),
      local_ip(trimmed_or_none(local_ip)), clock_(clock),
      monotonic_(monotonic ? std::move(monotonic) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

std::string SIPProbe::request(const char* transport) const {
    return gen_sip_options(server_ip, "monitor", local_ip.value_or("127.0.0.1"), transport, clock_);
}

namespace {

// The server as an IPv6 endpoint: an IPv6 literal, or a name resolved over IPv6 when that family
// was chosen. None for the IPv4 way (an IPv4 literal, a name under "Auto" or "IPv4").
std::optional<IpEndpoint> ipv6_server(const std::string& server_ip, int port, FamilyChoice family, bool& unresolved) {
    unresolved = false;
    if (forced_family(server_ip, family) != IpFamily::v6)
        return std::nullopt;
    if (const auto a = IpAddress::parse(server_ip))
        return IpEndpoint{*a, static_cast<std::uint16_t>(port)};
    auto to = resolve_ip(server_ip, port, IpFamily::v6);
    unresolved = !to;
    return to;
}

// The address this machine sends from to `to`: `local_ip` when it is an IPv6 address that can be
// used, else the system's choice (asked of a datagram socket that is connected and never sends).
std::string ipv6_source(const IpEndpoint& to, const std::optional<std::string>& local_ip) {
    Socket probe = Socket::udp(IpFamily::v6);
    if (local_ip)
        (void)probe.bind_local(*local_ip);
    if (probe.connect(to, 0.0))
        if (const auto local = probe.local_ip_endpoint())
            return local->address.text();
    return "::1";
}

} // namespace

std::string SIPProbe::request6(const char* transport, const IpEndpoint& to) const {
    return gen_sip_options(server_ip, "monitor", ipv6_source(to, local_ip), transport, clock_);
}

std::int64_t SIPProbe::elapsed_ms(std::chrono::steady_clock::time_point start) const {
    // Whole milliseconds, the fraction dropped: a reply after 0.9 ms took 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_() - start).count();
}

namespace {
ProbeSample failed(const char* status) { return ProbeSample{false, std::nullopt, status}; }
} // namespace

ProbeSample SIPProbe::_send_udp() {
    bool unresolved = false;
    if (const auto to6 = ipv6_server(server_ip, port, family, unresolved))
        return send_udp6(*to6);
    if (unresolved)
        return failed("timeout");
    const std::string msg = request("UDP");
    const auto start = monotonic_();
    Socket sock = Socket::udp();
    if (!sock.valid())
        return failed("timeout");
    // A source address that cannot be used is no reason to skip the probe: the system then
    // picks the source itself.
    if (local_ip)
        (void)sock.bind_local(*local_ip);
    if (!sock.set_timeout(timeout))
        return failed("timeout");
    const auto to = resolve_ipv4(server_ip, port);
    if (!to || !sock.send_to(msg, *to))
        return failed("timeout");
    RecvResult reply = sock.recv_from(RECV_BYTES);
    if (reply.status != RecvStatus::data)
        return failed("timeout");
    const std::int64_t ms = elapsed_ms(start);
    return ProbeSample{true, ms, sip_reply_status(utf8_drop_invalid(reply.bytes))};
}

ProbeSample SIPProbe::send_udp6(const IpEndpoint& to) {
    const std::string msg = request6("UDP", to);
    const auto start = monotonic_();
    Socket sock = Socket::udp(IpFamily::v6);
    if (!sock.valid())
        return failed("timeout");
    if (local_ip)
        (void)sock.bind_local(*local_ip);
    if (!sock.set_timeout(timeout) || !sock.send_to(msg, to))
        return failed("timeout");
    RecvResult reply = sock.recv_from(RECV_BYTES);
    if (reply.status != RecvStatus::data)
        return failed("timeout");
    const std::int64_t ms = elapsed_ms(start);
    return ProbeSample{true, ms, sip_reply_status(utf8_drop_invalid(reply.bytes))};
}

ProbeSample SIPProbe::send_tcp6(const IpEndpoint& to) {
    const std::string msg = request6("TCP", to);
    const auto start = monotonic_();
    Socket sock = Socket::tcp(IpFamily::v6);
    if (!sock.valid())
        return failed("timeout");
    if (local_ip && !sock.bind_local(*local_ip))
        return failed("timeout");
    if (!sock.set_timeout(timeout) || !sock.connect(to, timeout) || !sock.send_all(msg))
        return failed("timeout");
    RecvResult reply = sock.recv(RECV_BYTES);
    const std::int64_t ms = elapsed_ms(start);
    if (reply.status == RecvStatus::closed)
        return failed("no-reply");
    if (reply.status != RecvStatus::data)
        return failed("timeout");
    return ProbeSample{true, ms, sip_reply_status(utf8_drop_invalid(reply.bytes))};
}

ProbeSample SIPProbe::_send_tcp() {
    bool unresolved = false;
    if (const auto to6 = ipv6_server(server_ip, port, family, unresolved))
        return send_tcp6(*to6);
    if (unresolved)
        return failed("timeout");
    const std::string msg = request("TCP");
    const auto start = monotonic_();
    Socket sock = Socket::tcp();
    if (!sock.valid())
        return failed("timeout");
    // Here the source address is the point of the probe (the route it takes): failing to use
    // it fails the round.
    if (local_ip && !sock.bind_local(*local_ip))
        return failed("timeout");
    const auto to = resolve_ipv4(server_ip, port);
    if (!to || !sock.set_timeout(timeout) || !sock.connect(*to, timeout) || !sock.send_all(msg))
        return failed("timeout");
    RecvResult reply = sock.recv(RECV_BYTES);
    const std::int64_t ms = elapsed_ms(start);
    if (reply.status == RecvStatus::closed)
        return failed("no-reply");
    if (reply.status != RecvStatus::data)
        return failed("timeout");
    return ProbeSample{true, ms, sip_reply_status(utf8_drop_invalid(reply.bytes))};
}

ProbeSample SIPProbe::_send_tls() {
    bool unresolved = false;
    const auto to6 = ipv6_server(server_ip, port, family, unresolved);
    if (unresolved)
        return failed("timeout");
    const std::string msg = to6 ? request6("TLS", *to6) : request("TLS");
    const auto start = monotonic_();
    Socket sock = Socket::tcp(to6 ? IpFamily::v6 : IpFamily::v4);
    if (!sock.valid() || (local_ip && !sock.bind_local(*local_ip)))
        return failed("timeout");
    if (to6) {
        if (!sock.set_timeout(timeout) || !sock.connect(*to6, timeout))
            return failed("timeout");
    } else {
        const auto to = resolve_ipv4(server_ip, port);
        if (!to || !sock.set_timeout(timeout) || !sock.connect(*to, timeout))
            return failed("timeout");
    }
    TlsOptions options;
    options.server_name = server_ip;
    options.ca_file = ca_file;
    options.timeout = timeout;
    TlsConnect c = tls_connect(std::move(sock), options);
    if (!c.stream)
        return failed("timeout");
    const TlsPeer& peer = c.stream->peer();
    {
        MutexLock l(tls_lock_);
        tls_not_after_ = peer.not_after;
    }
    if (!peer.verified)
        return failed(peer.not_after && *peer.not_after < epoch_ms(clock_.now()) / 1000 ? "cert-expired" : "cert-invalid");
    if (!c.stream->send_all(msg))
        return failed("timeout");
    RecvResult reply = c.stream->recv(RECV_BYTES);
    const std::int64_t ms = elapsed_ms(start);
    if (reply.status == RecvStatus::closed)
        return failed("no-reply");
    if (reply.status != RecvStatus::data)
        return failed("timeout");
    return ProbeSample{true, ms, sip_reply_status(utf8_drop_invalid(reply.bytes))};
}

std::optional<std::int64_t> SIPProbe::tls_not_after() const {
    MutexLock l(tls_lock_);
    return tls_not_after_;
}

ProbeSample SIPProbe::round() {
    if (proto == "UDP")
        return _send_udp();
    if (proto == "TCP")
        return _send_tcp();
    if (proto == "TLS")
        return _send_tls();
    return failed("bad-proto");
}

} // namespace corvane
