// HTTP(S) clients of the metrics endpoint written for its tests (OpenSSL, blocking sockets with
// time-outs), that can do what curl will not: connect from a chosen loopback address, stop after
// the TLS handshake, reset the connection, send bytes as they are. Loopback only.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

// A bcrypt hash of `password` as htpasswd writes it ($2y$).
inline std::string bcrypt_hash(const std::string& password, int cost = 4) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt))
        return {};
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    return hash ? hash : "";
}

inline std::string base64(const std::string& in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

inline std::string basic_header(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

// A TCP connection from `source` (127.0.0.N) to 127.0.0.1:port, every call bounded by `limit`;
// -1 when it cannot connect.
inline int connect_from(const std::string& source, int port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset (RST) instead of an orderly FIN.
inline void reset(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// A client TLS context that checks nothing of the server: these tests are about the server.
// With `cert`, it presents that certificate and key.
inline std::shared_ptr<SSL_CTX> client_tls(const std::string& cert = {}, const std::string& key = {}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return {ctx, &SSL_CTX_free};
}

struct Reply {
    int status = 0;   // 0: no HTTP answer
    std::string text; // head and body as received
};

// One connection: the TLS handshake when `tls` is given, `request` as it is, then everything
// until the server closes (the request should say "Connection: close"). Every step is bounded.
inline Reply exchange(const std::string& source, int port, SSL_CTX* tls, const std::string& request,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Reply reply;
    const int fd = connect_from(source, port, limit);
    if (fd < 0)
        return reply;
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ERR_clear_error();
            ::close(fd);
            return reply;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool sent = ssl ? SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
                                static_cast<int>(request.size())
                          : ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(request.size());
    char buffer[16384];
    while (sent && std::chrono::steady_clock::now() < deadline) {
        const int n = ssl ? SSL_read(ssl, buffer, sizeof buffer)
                          : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
        if (n <= 0)
            break;
        reply.text.append(buffer, static_cast<std::size_t>(n));
    }
    if (ssl) {
        SSL_free(ssl);
        ERR_clear_error();
    }
    ::close(fd);
    if (reply.text.rfind("HTTP/1.", 0) == 0 && reply.text.size() >= 12)
        reply.status = std::atoi(reply.text.substr(9, 3).c_str());
    return reply;
}

inline std::string get_metrics(const std::string& headers = {}) {
    return "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

// The TLS handshake and nothing more; then an orderly close or a reset. True when it completed.
inline bool handshake_only(const std::string& source, int port, SSL_CTX* tls, bool with_reset) {
    const int fd = connect_from(source, port, std::chrono::seconds(5));
    if (fd < 0)
        return false;
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    const bool done = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    ERR_clear_error();
    if (with_reset)
        reset(fd);
    else
        ::close(fd);
    return done;
}

// The q-quantile of `values` (nearest rank); 0 for none.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

} // namespace corvane::test
