// TLS client connections over a connected TCP Socket, with the server's certificate checked
// against the system's trust store or a CA file, and the certificate's expiry read out. OpenSSL
// in tls_openssl.cpp; tls_none.cpp where the build has no TLS library (every connect fails with
// "TLS not built in"). CMake builds exactly one.
//
// Thread safety: the free functions may be called from any thread; a TlsStream is owned by one
// thread at a time.
#pragma once

#include "core/platform/socket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct TlsOptions {
    std::string server_name; // checked against the certificate (a name, or an IPv4 or IPv6 address)
    std::string ca_file;     // PEM file of trusted CAs; empty: the system's store
    double timeout = 5.0;    // seconds for the handshake, and for each later send and receive
};

// What the server's certificate said, verified or not.
struct TlsPeer {
    bool verified = false;      // the chain reached a trusted CA and the name matched
    std::string verify_error;   // why not, when not ("certificate has expired")
    std::optional<std::int64_t> not_after; // the certificate's expiry, seconds since 1970 (UTC)
    std::string subject;        // its subject, one line
};

class TlsStream {
public:
    virtual ~TlsStream() = default;
    // The peer as the handshake left it.
    virtual const TlsPeer& peer() const = 0;
    // The time-out of every later send and receive, in seconds.
    virtual void set_timeout(double seconds) = 0;
    virtual bool send_all(std::string_view data) = 0;
    // One read of at most `max_bytes` within the time-out; closed on the peer's close_notify or
    // end of the connection.
    virtual RecvResult recv(std::size_t max_bytes) = 0;
    // The local address of the connection.
    virtual std::optional<Ipv4Endpoint> local_endpoint() const = 0;
};

// The result of a handshake: a stream whenever the handshake completed, even when the peer's
// certificate did not verify (the caller decides, from peer().verified, and closes it without
// sending); otherwise none and `error` says why.
struct TlsConnect {
    std::unique_ptr<TlsStream> stream;
    std::string error;
};

// Runs the client handshake on `tcp`, which must be connected; the stream takes it over.
TlsConnect tls_connect(Socket tcp, const TlsOptions& options);

// True when this build can make TLS connections.
bool tls_available();

} // namespace corvane
