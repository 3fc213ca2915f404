#include "core/platform/tls.h"

#include "core/platform/ip_address.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// An address literal of either family, which is checked against the certificate's IP entries and
// never sent as a server name (RFC 6066 3 allows host names only).
bool is_ip_text(const std::string& s) { return IpAddress::parse(s).has_value(); }

// Waits until the socket can do what OpenSSL asked for, or the deadline passes.
bool wait_for(NativeSocket fd, int ssl_error, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    PollItem item;
    item.socket = fd;
    item.want_read = ssl_error == SSL_ERROR_WANT_READ;
    item.want_write = ssl_error == SSL_ERROR_WANT_WRITE;
    return poll_sockets(std::span<PollItem>(&item, 1), static_cast<int>(left)) > 0;
}

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string last_error(const char* what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

class OpenSslStream final : public TlsStream {
public:
    OpenSslStream(Socket tcp, SSL_CTX* ctx, SSL* ssl, double timeout)
        : tcp_(std::move(tcp)), ctx_(ctx), ssl_(ssl), timeout_(timeout) {}
    ~OpenSslStream() override {
        if (ssl_) {
            // A quiet close_notify; the peer's answer is not awaited.
            SSL_set_quiet_shutdown(ssl_, 1);
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_)
            SSL_CTX_free(ctx_);
    }

    const TlsPeer& peer() const override { return peer_; }
    void set_timeout(double seconds) override { timeout_ = seconds; }

    bool send_all(std::string_view data) override {
        const auto deadline = deadline_after(timeout_);
        std::size_t done = 0;
        while (done < data.size()) {
            std::size_t n = 0;
            const int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
            if (r == 1) {
                done += n;
                continue;
            }
            const int e = SSL_get_error(ssl_, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait_for(tcp_.native_handle(), e, deadline)) {
                ERR_clear_error();
                return false;
            }
        }
        return true;
    }

    RecvResult recv(std::size_t max_bytes) override {
        const auto deadline = deadline_after(timeout_);
        std::string buf(max_bytes, '\0');
        for (;;) {
            std::size_t n = 0;
            const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
            if (r == 1) {
                buf.resize(n);
                return {RecvStatus::data, std::move(buf)};
            }
            const int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_ZERO_RETURN) {
                ERR_clear_error();
                return {RecvStatus::closed, {}};
            }
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                // An end of the connection without close_notify is a close as well.
                return {e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL ? RecvStatus::closed : RecvStatus::error, {}};
            }
            if (!wait_for(tcp_.native_handle(), e, deadline))
                return {RecvStatus::timeout, {}};
        }
    }

    std::optional<Ipv4Endpoint> local_endpoint() const override { return tcp_.local_endpoint(); }
    NativeSocket handle() const { return tcp_.native_handle(); }

    TlsPeer peer_;

private:
    Socket tcp_;
    SSL_CTX* ctx_;
    SSL* ssl_;
    double timeout_;
};

std::optional<std::int64_t> expiry_of(X509* cert) {
    const ASN1_TIME* t = X509_get0_notAfter(cert);
    int days = 0, secs = 0;
    if (!t || ASN1_TIME_diff(&days, &secs, nullptr, t) != 1)
        return std::nullopt;
    return static_cast<std::int64_t>(std::time(nullptr)) + static_cast<std::int64_t>(days) * 86400 + secs;
}

} // namespace

bool tls_available() { return true; }

TlsConnect tls_connect(Socket tcp, const TlsOptions& options) {
    if (!tcp.valid())
        return {nullptr, "no connection"};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return {nullptr, last_error("TLS set-up failed")};
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    const bool loaded = options.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                                : SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
        SSL_CTX_free(ctx);
        return {nullptr, options.ca_file.empty() ? last_error("cannot read the system's trusted certificates")
                                                 : last_error("cannot read the CA file")};
    }
    // The chain is verified during the handshake and its result read afterwards, so that an
    // expired or unknown certificate is still read out (and the connection then closed unused).
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        SSL_CTX_free(ctx);
        return {nullptr, last_error("TLS set-up failed")};
    }
    auto stream = std::make_unique<OpenSslStream>(std::move(tcp), ctx, ssl, options.timeout);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_text(options.server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, IpAddress::parse(options.server_name)->text().c_str());
    } else if (!options.server_name.empty()) {
        SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, options.server_name.c_str(), 0);
    }
    // The handle stays the Socket's; OpenSSL only reads and writes it.
    if (SSL_set_fd(ssl, static_cast<int>(stream->handle())) != 1)
        return {nullptr, last_error("TLS set-up failed")};
    const auto deadline = deadline_after(options.timeout);
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1)
            break;
        const int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            return {nullptr, last_error("TLS handshake failed")};
        if (!wait_for(stream->handle(), e, deadline)) {
            ERR_clear_error();
            return {nullptr, "TLS handshake timed out"};
        }
    }
    TlsPeer& peer = stream->peer_;
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
        peer.not_after = expiry_of(cert);
        if (char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0)) {
            peer.subject = line;
            OPENSSL_free(line);
        }
        X509_free(cert);
        const long v = SSL_get_verify_result(ssl);
        peer.verified = v == X509_V_OK;
        if (!peer.verified)
            peer.verify_error = X509_verify_cert_error_string(v);
    } else {
        peer.verify_error = "no certificate";
    }
    return {std::move(stream), ""};
}

} // namespace corvane
