// The server of the Windows build, until its dependencies carry libmicrohttpd: one thread polls
// every connection; each answers one request and closes; one that has not sent its request within
// a few seconds is dropped, and when too many are open the oldest goes first. TLS through OpenSSL.
// The web config is read once; the TLS settings it cannot apply here are refused at start.
#include "app/metrics/metrics_server.h"

#include "app/metrics/http_request.h"
#include "app/metrics/http_sockets.h"
#include "app/metrics/password_check.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

namespace corvane {

namespace {

namespace net = http_sockets;

using Clock = std::chrono::steady_clock;

// From accept to the last byte of the answer; Prometheus asks and reads within milliseconds.
constexpr auto REQUEST_TIME = std::chrono::seconds(5);
// Tested in step after each read of up to 4096 bytes, and only while the blank line is still
// missing. A buffer holding exactly 16384 bytes is read into once more, so `in` can reach 20480
// before the 431.
constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024;
constexpr std::size_t MAX_CONNECTIONS = 256;

// Returns the earliest error in this thread's OpenSSL queue and drops the rest, so that leftovers
// cannot colour a later SSL_get_error.
std::string ssl_error() {
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return "unknown TLS error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Header names compare without case. The cast keeps std::tolower defined for bytes above 127,
// which a signed char would pass as negative numbers.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Each line in `extra` must end in CRLF, because the empty line that closes the headers is added
// straight after it. With `head` set the body is left out, but Content-Length still gives its
// size, as HTTP allows for HEAD. The configured headers are added only when `web` is passed, so
// the 400 and 431 answers go out without them.
std::string response(int status, const char* reason, const std::string& body, std::string extra = {},
                     bool head = false, const WebConfig* web = nullptr) {
    if (web)
        for (const auto& [name, value] : web->headers)
            extra += name + ": " + value + "\r\n";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += status == 200 ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                         : "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n";
    if (!head)
        out += body;
    return out;
}

// Owns its socket and SSL object, and lives in the list of Impl from accept until run removes it.
// It moves one way: `in` fills until the request is complete, `answering` turns true, then `out`
// drains as `sent` grows. Erasing the list node is what closes the connection.
struct Connection {
    net::Handle socket = net::NONE;
    SSL* ssl = nullptr;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answering = false;     // the request is in, `out` is being written
    short want = net::READABLE; // what the socket waits for next
    bool done = false;

    ~Connection() {
        if (ssl)
            SSL_free(ssl);
        net::close(socket);
    }
};

// All state of the server. Setup runs on the constructing thread; once run has started, the
// connections are touched by that thread alone, so there is no lock.
struct Impl {
    explicit Impl(const WebConfig& w) : web(w), check(w.users, std::make_shared<VerdictCache>()) {}
    const WebConfig web;
    const PasswordCheck check;
    MetricsServer::Handler metrics;
    net::Handle listener = net::NONE;
    net::Waker wake;
    int port = 0;
    SSL_CTX* ctx = nullptr;
    // A list, because run keeps pointers to its elements, and adding or removing one must not move
    // the others.
    std::list<Connection> connections; // the server thread's only

    ~Impl() {
        // Members are destroyed only after this body, so the list is emptied by hand to free each
        // SSL before its context.
        connections.clear();
        if (ctx)
            SSL_CTX_free(ctx);
        net::close(listener);
    }

    void listen_on(const std::string& address) {
        const auto colon = address.rfind(':');
        std::string host = address.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        listener = net::listen_tcp(host, address.substr(colon + 1), port);
    }

    void load_tls() {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx)
            throw std::runtime_error(ssl_error());
        SSL_CTX_set_min_proto_version(ctx, web.tls.min_version);
        SSL_CTX_set_max_proto_version(ctx, web.tls.max_version);
        // Partial writes let SSL_write report fewer bytes than it was offered, which step adds to
        // `sent`. The second mode lifts OpenSSL's demand that a retried write pass the same buffer
        // address.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_chain_file(ctx, web.tls.cert_file.c_str()) != 1)
            throw std::runtime_error(web.tls.cert_file + ": " + ssl_error());
        if (SSL_CTX_use_PrivateKey_file(ctx, web.tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error(web.tls.key_file + ": " + ssl_error());
        if (SSL_CTX_check_private_key(ctx) != 1)
            throw std::runtime_error(web.tls.key_file + " is not the key of " + web.tls.cert_file);
    }

    // bcrypt runs on this thread here; every verdict is kept, so each password costs it once.
    bool authorised(std::string_view authorization) {
        if (!check.required())
            return true;
        const auto credentials = basic_credentials(authorization);
        if (!credentials)
            return false;
        // The optional says whether a verdict is known, its value what the verdict was: a
        // remembered refusal returns false here without another bcrypt run.
        if (const auto known = check.cached(*credentials))
            return *known;
        return check.verify(*credentials);
    }

    // Expects text containing the blank line, as step ensures, so `line_end` is always found. For
    // "GET /metrics HTTP/1.1" the spaces are at 3 and 12, and the path is the 8 characters from 4.
    std::string answer(const std::string& request) {
        const std::string_view text(request);
        const auto line_end = text.find("\r\n");
        const std::string_view line = text.substr(0, line_end);
        const auto sp1 = line.find(' ');
        // Without a first space npos is passed on unchanged, and the search finds nothing; npos +
        // 1 would wrap to 0 and search from the start.
        const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
            !line.substr(sp2 + 1).starts_with("HTTP/"))
            return response(400, "Bad Request", "Bad request\n");
        const std::string_view method = line.substr(0, sp1);
        const std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const bool head = method == "HEAD";
        const Route route = route_request(method, path);
        if (route == Route::method_not_allowed)
            return response(405, "Method Not Allowed", "Only GET\n", "Allow: GET, HEAD\r\n", false, &web);
        std::string_view authorization;
        // Takes the first Authorization header and stops. If there is none, `authorization` stays
        // empty and authorised decides on that.
        for (std::size_t at = line_end + 2; at < text.size();) {
            const auto end = text.find("\r\n", at);
            const std::string_view header = text.substr(at, end - at);
            at = end == std::string_view::npos ? text.size() : end + 2;
            const auto colon = header.find(':');
            if (colon != std::string_view::npos && equal_nocase(header.substr(0, colon), "authorization")) {
                authorization = trimmed(header.substr(colon + 1));
                break;
            }
        }
        // Checked before not_found, so a client without credentials gets the same 401 for a wrong
        // path as for the right one.
        if (!authorised(authorization))
            return response(401, "Unauthorized", "Unauthorized\n",
                            "WWW-Authenticate: Basic realm=\"corvane\"\r\n", head, &web);
        if (route == Route::not_found)
            return response(404, "Not Found", "Not found: the metrics are at /metrics\n", {}, head, &web);
        return response(200, "OK", metrics(), {}, head, &web);
    }

    // Reads or writes what the socket allows now; marks the connection done when it is finished.
    void step(Connection& c) {
        char buffer[4096];
        // Reads until nothing more comes. Under TLS this matters: OpenSSL may hold decrypted bytes
        // that polling the socket would not report.
        while (!c.answering && !c.done) {
            const long n = c.ssl ? SSL_read(c.ssl, buffer, sizeof buffer)
                                 : net::read_some(c.socket, buffer, sizeof buffer);
            if (n > 0) {
                c.in.append(buffer, static_cast<std::size_t>(n));
                // The whole buffer is searched, since the four bytes may be split between two
                // reads.
                if (c.in.find("\r\n\r\n") != std::string::npos) {
                    c.out = answer(c.in);
                    c.answering = true;
                } else if (c.in.size() > MAX_REQUEST_BYTES) {
                    c.out = response(431, "Request Header Fields Too Large", "Request too large\n");
                    c.answering = true;
                }
            } else {
                wait_for(c, n);
                return;
            }
        }
        while (c.answering && !c.done) {
            const std::size_t left = c.out.size() - c.sent;
            if (left == 0) {
                // Sends the close notice once and does not wait for the peer's.
                if (c.ssl)
                    SSL_shutdown(c.ssl);
                c.done = true;
                return;
            }
            // SSL_write takes its length as an int, so one call is offered 1 MiB at most and the
            // loop carries on from `sent`.
            const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
            const long n =
                c.ssl ? SSL_write(c.ssl, c.out.data() + c.sent, chunk)
                      : net::write_some(c.socket, c.out.data() + c.sent, static_cast<std::size_t>(chunk));
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
            } else {
                wait_for(c, n);
                return;
            }
        }
    }

    // After a read or write that moved nothing: sets what to wait for, or marks the connection done.
    static void wait_for(Connection& c, long n) {
        if (c.ssl) {
            // Must directly follow the failed call on the same thread, as it looks at that call's
            // result and the error queue. The direction comes from OpenSSL, not from `answering`:
            // a handshake inside SSL_read may need to write.
            const int e = SSL_get_error(c.ssl, static_cast<int>(n));
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ)
                c.want = net::READABLE;
            else if (e == SSL_ERROR_WANT_WRITE)
                c.want = net::WRITABLE;
            else
                c.done = true;
        } else if (n == net::WOULD_BLOCK) {
            c.want = c.answering ? net::WRITABLE : net::READABLE;
        } else {
            c.done = true;
        }
    }

    void accept_all() {
        while (true) {
            const net::Handle socket = net::accept_one(listener);
            if (socket == net::NONE)
                return;
            // Safe for the pointers in `polled` only because run has finished stepping them before
            // it calls accept_all.
            if (connections.size() >= MAX_CONNECTIONS)
                connections.pop_front(); // the oldest, nearest its deadline
            Connection& c = connections.emplace_back();
            c.socket = socket;
            // Set once and not extended by progress, so a client sending a byte at a time is still
            // dropped after five seconds.
            c.deadline = Clock::now() + REQUEST_TIME;
            if (ctx) {
                // OpenSSL takes a Winsock SOCKET as an int too.
                c.ssl = SSL_new(ctx);
                if (!c.ssl || SSL_set_fd(c.ssl, static_cast<int>(socket)) != 1) {
                    ERR_clear_error();
                    // Removing the node runs ~Connection, which frees the SSL, if any, and closes
                    // the socket.
                    connections.pop_back();
                    continue;
                }
                SSL_set_accept_state(c.ssl);
            }
            step(c);
        }
    }

    // Each round rebuilds the wait list, steps the ready connections, accepts new ones, then
    // removes the finished and expired. Removal comes last, so the pointers in `polled` stay valid
    // while they are used. It ends when the waker fires or the wait fails.
    void run() {
        std::vector<net::Waiting> waiting;
        std::vector<Connection*> polled;
        while (true) {
            waiting.assign({{wake.handle(), net::READABLE, 0}, {listener, net::READABLE, 0}});
            polled.clear();
            auto next = Clock::now() + std::chrono::seconds(1);
            for (Connection& c : connections) {
                waiting.push_back({c.socket, c.want, 0});
                polled.push_back(&c);
                next = std::min(next, c.deadline);
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // The cast to milliseconds rounds down, so one is added: with 0.4 ms left it waits 1
            // ms rather than spinning on zero until the deadline passes.
            if (!net::wait(waiting, static_cast<int>(std::max<long long>(wait, 0) + 1)))
                return;
            if (waiting[0].ready)
                return;
            // Entries 0 and 1 are the waker and the listener, so connection i sits at i + 2.
            for (std::size_t i = 0; i < polled.size(); ++i)
                if (waiting[i + 2].ready)
                    step(*polled[i]);
            if (waiting[1].ready)
                accept_all();
            const auto now = Clock::now();
            connections.remove_if([&](const Connection& c) { return c.done || c.deadline <= now; });
        }
    }
};

class OwnServer final : public MetricsServer {
public:
    OwnServer(const std::string& address, const WebConfig& web, Handler metrics) : impl_(web) {
        if (web.tls.client_auth != ClientAuth::none)
            throw std::runtime_error("client certificates are not served by the Windows build yet");
        if (!web.tls.cipher_suites.empty() || !web.tls.curve_preferences.empty())
            throw std::runtime_error(
                "cipher_suites and curve_preferences are not applied by the Windows build yet");
        impl_.metrics = std::move(metrics);
        // The certificate and key load before the port is opened, so a bad file fails the start
        // without ever listening.
        if (web.serves_tls())
            impl_.load_tls();
        impl_.listen_on(address);
        // Started last: whatever throws above leaves no thread to join, and the thread sees the
        // port, context and handler already set.
        thread_ = std::thread([impl = &impl_] { impl->run(); });
    }
    ~OwnServer() override {
        // Wakes run from its wait. The join must finish before impl_ is destroyed, as the thread
        // works on it through a bare pointer.
        impl_.wake.notify();
        thread_.join();
    }
    int port() const override { return impl_.port; }
    bool tls() const override { return impl_.ctx != nullptr; }

private:
    Impl impl_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<MetricsServer> start_metrics_server(const std::string& address, const WebConfig& web,
                                                    const std::string&, MetricsServer::Handler metrics,
                                                    MetricsServer::Log) {
    return std::make_unique<OwnServer>(address, web, std::move(metrics));
}

} // namespace corvane
