#include "core/sip/sip_transport.h"

#include <cctype>
#include <chrono>
#include <ctime>

namespace corvane::sip {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_left(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

} // namespace

std::optional<Proto> proto_named(std::string_view name) {
    std::string n(name);
    for (auto& c : n)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (n == "UDP")
        return Proto::udp;
    if (n == "TCP")
        return Proto::tcp;
    if (n == "TLS")
        return Proto::tls;
    return std::nullopt;
}

const char* proto_token(Proto p) {
    switch (p) {
    case Proto::udp: return "UDP";
    case Proto::tcp: return "TCP";
    case Proto::tls: return "TLS";
    }
    return "UDP";
}

int default_port(Proto p) { return p == Proto::tls ? 5061 : 5060; }

const char* transport_error_text(TransportError e) {
    switch (e) {
    case TransportError::none: return "no error";
    case TransportError::resolve: return "the server's name does not resolve";
    case TransportError::connect: return "connection refused or timed out";
    case TransportError::tls: return "TLS handshake failed";
    case TransportError::tls_verify: return "the server's certificate did not verify";
    case TransportError::timeout: return "no answer in time";
    case TransportError::closed: return "the server closed the connection";
    case TransportError::network: return "the network reported an error";
    case TransportError::bad_message: return "the answer is not SIP";
    }
    return "error";
}

OpenFailure open_failure(TransportError e, const std::optional<TlsPeer>& peer) {
    const bool expired =
        peer && peer->not_after && *peer->not_after < static_cast<std::int64_t>(std::time(nullptr));
    OpenFailure f;
    f.word = e == TransportError::tls          ? "tls-failed"
             : e == TransportError::tls_verify ? (expired ? "cert-expired" : "cert-invalid")
                                               : "timeout";
    f.detail = e == TransportError::tls_verify && peer ? "certificate: " + peer->verify_error
                                                        : transport_error_text(e);
    return f;
}

std::unique_ptr<Transport> Transport::open(const TransportOptions& options, TransportError& error,
                                           std::optional<TlsPeer>* peer_out) {
    error = TransportError::none;
    std::unique_ptr<Transport> t(new Transport(options));
    // An IPv6 literal, or a name asked for over IPv6, goes over IPv6; everything else over IPv4.
    const auto literal = IpAddress::parse_bracketed(options.server);
    const bool v6 = literal ? literal->is_v6() : options.family == IpFamily::v6;
    if (v6) {
        const auto to = literal ? std::optional<IpEndpoint>(IpEndpoint{*literal, 0})
                                : resolve_ip(options.server, options.port, IpFamily::v6);
        if (!to || options.port < 0 || options.port > 65535) {
            error = TransportError::resolve;
            return nullptr;
        }
        t->ipv6_ = true;
        t->to6_ = IpEndpoint{to->address, static_cast<std::uint16_t>(options.port)};
    } else {
        const auto to = resolve_ipv4(literal ? literal->text() : options.server, options.port);
        if (!to) {
            error = TransportError::resolve;
            return nullptr;
        }
        t->to_ = *to;
    }
    const IpFamily family = v6 ? IpFamily::v6 : IpFamily::v4;
    Socket s = options.proto == Proto::udp ? Socket::udp(family) : Socket::tcp(family);
    if (!s.valid() || (options.local_ip && !s.bind_local(*options.local_ip))) {
        error = TransportError::network;
        return nullptr;
    }
    s.set_timeout(options.timeout);
    // A UDP "connection" only fixes the peer: it fails only when there is no route.
    if (!(v6 ? s.connect(t->to6_, options.timeout) : s.connect(t->to_, options.timeout))) {
        error = options.proto == Proto::udp ? TransportError::network : TransportError::connect;
        return nullptr;
    }
    const auto local = s.local_ip_endpoint();
    if (!local) {
        error = TransportError::network;
        return nullptr;
    }
    t->local_ip_ = local->address.text();
    t->local_port_ = local->port;
    if (options.proto == Proto::tls) {
        TlsOptions o;
        o.server_name = literal ? literal->text() : options.server;
        o.ca_file = options.ca_file;
        o.timeout = options.timeout;
        TlsConnect c = tls_connect(std::move(s), o);
        if (!c.stream) {
            error = TransportError::tls;
            return nullptr;
        }
        t->peer_ = c.stream->peer();
        if (peer_out)
            *peer_out = t->peer_;
        if (!t->peer_->verified) {
            error = TransportError::tls_verify;
            return nullptr;
        }
        t->tls_ = std::move(c.stream);
    } else {
        t->socket_ = std::move(s);
    }
    return t;
}

bool Transport::send(std::string_view message) {
    if (tls_)
        return tls_->send_all(message);
    if (options_.proto == Proto::udp)
        return ipv6_ ? socket_.send_to(message, to6_) : socket_.send_to(message, to_);
    return socket_.send_all(message);
}

std::optional<SipMessage> Transport::receive(double seconds, TransportError& error) {
    error = TransportError::none;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (options_.proto == Proto::udp) {
        for (;;) {
            socket_.set_timeout(seconds_left(deadline));
            RecvResult r = socket_.recv_from(MAX_MESSAGE_BYTES);
            if (r.status == RecvStatus::timeout) {
                error = TransportError::timeout;
                return std::nullopt;
            }
            if (r.status != RecvStatus::data) {
                error = TransportError::network;
                return std::nullopt;
            }
            if (auto m = parse_sip_message(r.bytes))
                return m;
            if (seconds_left(deadline) <= 0) {
                error = TransportError::timeout;
                return std::nullopt;
            }
        }
    }
    for (;;) {
        const auto len = stream_message_length(buffer_);
        if (!len) {
            error = TransportError::bad_message;
            return std::nullopt;
        }
        if (*len > 0) {
            const std::string whole = buffer_.substr(0, *len);
            buffer_.erase(0, *len);
            if (auto m = parse_sip_message(whole))
                return m;
            error = TransportError::bad_message;
            return std::nullopt;
        }
        const double left = seconds_left(deadline);
        if (left <= 0) {
            error = TransportError::timeout;
            return std::nullopt;
        }
        RecvResult r;
        if (tls_) {
            tls_->set_timeout(left);
            r = tls_->recv(16384);
        } else {
            socket_.set_timeout(left);
            r = socket_.recv(16384);
        }
        if (r.status == RecvStatus::data) {
            buffer_ += r.bytes;
            continue;
        }
        if (r.status == RecvStatus::timeout) {
            error = TransportError::timeout;
            return std::nullopt;
        }
        error = r.status == RecvStatus::closed ? TransportError::closed : TransportError::network;
        return std::nullopt;
    }
}

} // namespace corvane::sip
