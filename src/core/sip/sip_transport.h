// One SIP connection to a server or far end over UDP, TCP or TLS: sends whole requests and
// hands back whole messages as they arrive, each within a time-out. UDP keeps one socket
// (connected, so the local address is known and ICMP errors arrive); TCP and TLS one connection,
// framed by Content-Length. Not thread-safe: one thread owns a transport.
#pragma once

#include "core/platform/socket.h"
#include "core/platform/tls.h"
#include "core/sip/sip_message.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sip {

enum class Proto { udp, tcp, tls };

// "UDP", "TCP" or "TLS" (any case); none for anything else.
std::optional<Proto> proto_named(std::string_view name);
// "UDP", "TCP", "TLS".
const char* proto_token(Proto p);
// 5060 for UDP and TCP, 5061 for TLS (RFC 3261 §19.1.2).
int default_port(Proto p);

struct TransportOptions {
    Proto proto = Proto::udp;
    std::string server;                    // an address of either family ("::1" or "[::1]") or a name
    int port = 5060;
    std::optional<std::string> local_ip;   // source address; none: the system's choice
    double timeout = 2.0;                  // connection set-up (TCP, TLS handshake)
    std::string ca_file;                   // TLS: trusted CAs; empty: the system's store
    std::optional<IpFamily> family;        // the family a name resolves to; none: IPv4
};

// Why a transport could not be opened or a message not exchanged.
enum class TransportError {
    none,
    resolve,    // the server's name does not resolve
    connect,    // refused, unreachable or timed out connecting
    tls,        // the TLS handshake failed
    tls_verify, // the certificate did not verify (tls_peer() says why)
    timeout,    // nothing (whole) arrived in time
    closed,     // the peer closed the connection
    network,    // the network reported an error
    bad_message // what arrived cannot be read as SIP
};

class Transport {
public:
    // Opens the transport; on failure `error` (and for TLS, the peer's certificate, when the
    // handshake got that far) says why, and the result is null.
    static std::unique_ptr<Transport> open(const TransportOptions& options, TransportError& error,
                                           std::optional<TlsPeer>* peer_out = nullptr);

    bool send(std::string_view message);
    // The next whole message within `seconds`; none with `error` set otherwise. UDP datagrams that
    // are not SIP are skipped.
    std::optional<SipMessage> receive(double seconds, TransportError& error);

    Proto proto() const { return options_.proto; }
    // The local address of the connection ("192.0.2.1", "2001:db8::1") and its port.
    const std::string& local_ip() const { return local_ip_; }
    // The local address as Via and Contact give it: IPv6 in brackets (RFC 5118).
    std::string local_host() const { return ipv6_ ? "[" + local_ip_ + "]" : local_ip_; }
    bool ipv6() const { return ipv6_; }
    int local_port() const { return local_port_; }
    // The server's certificate (TLS only).
    const std::optional<TlsPeer>& tls_peer() const { return peer_; }

private:
    explicit Transport(const TransportOptions& options) : options_(options) {}

    TransportOptions options_;
    Ipv4Endpoint to_{};
    IpEndpoint to6_{};                   // the server, over IPv6
    bool ipv6_ = false;
    Socket socket_;                      // UDP, TCP
    std::unique_ptr<TlsStream> tls_;     // TLS
    std::string buffer_;                 // stream bytes not yet taken
    std::string local_ip_;
    int local_port_ = 0;
    std::optional<TlsPeer> peer_;
};

// A description of the error for messages ("connection refused or timed out").
const char* transport_error_text(TransportError e);

// Why a transport could not be opened, as a registration or call reports it: "tls-failed",
// "cert-expired", "cert-invalid" or "timeout", and the reason in words.
struct OpenFailure {
    std::string word;
    std::string detail;
};
OpenFailure open_failure(TransportError e, const std::optional<TlsPeer>& peer);

} // namespace corvane::sip
