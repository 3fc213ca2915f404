/*
 * Serves the metrics text over HTTP or HTTPS with POSIX sockets and poll() on a single thread.
 * Each round of run() polls a wake-up pipe, the listener and the open connections, lets step()
 * move the ready ones forward, accepts newcomers and removes what is finished or late. A
 * connection first reads until its headers are complete, then writes the response that answer()
 * built; wait_for() decides between retrying, polling and giving up. The constructor must have
 * TLS, listener and pipe ready before the thread starts, and the destructor stops the thread
 * through the pipe before anything is released.
 */
#include "app/metrics/metrics_http.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// From accept to the last byte of the answer; Prometheus asks and reads within milliseconds.
constexpr auto REQUEST_TIME = std::chrono::seconds(5);
// Limits headers that are still incomplete. A request whose blank line arrives in the read that
// crosses the limit is answered normally, because step() looks for the end first.
constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024;
// At 256 open connections a newcomer takes the place of the oldest.
constexpr std::size_t MAX_CONNECTIONS = 256;

// Takes the earliest queued error, usually the nearest to the cause, and discards the rest so they
// cannot surface in a later message.
std::string ssl_error() {
    const unsigned long e = ERR_get_error();
    if (e == 0)
        return "unknown TLS error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Each digit adds 6 bits to `value`, and whenever 8 or more are pending the top 8 become a byte.
// Four digits thus give three bytes: "YTpi" is "a:b". Older bits simply shift out of the unsigned
// value; the mask picks the current byte.
std::string base64_decoded(std::string_view in) {
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=')
            break;
        const auto at = digits.find(c);
        if (at == std::string_view::npos)
            return {};
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the same characters, so the caller's text must outlive it. Blank input gives
// an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Builds the whole message at once, so step() needs only an offset into it. Content-Length counts
// the body even when `head` leaves it out, and `extra` has to bring its own CRLF after each
// header.
std::string response(int status, const char* reason, const std::string& body, const std::string& extra = {},
                     bool head = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += status == 200 ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                         : "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n";
    if (!head)
        out += body;
    return out;
}

// What one client needs remembered between polls: the bytes read so far, then the response and how
// much of it is sent. It owns the descriptor and the TLS object and must not be copied, or both
// would be released twice.
struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answering = false; // the request is in, `out` is being written
    short events = POLLIN;  // what the socket waits for next
    bool done = false;

    // SSL_set_fd does not hand the descriptor over to OpenSSL, so it is closed here, after the TLS
    // object that uses it.
    ~Connection() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

struct MetricsHttpServer::Impl {
    WebConfig web;
    Handler metrics;
    int listener = -1;
    // The read end is polled by run(), the write end is used by the destructor.
    int wake[2] = {-1, -1};
    int port = 0;
    SSL_CTX* ctx = nullptr;
    std::list<Connection> connections;           // the server thread's only
    std::map<std::string, std::string> verified; // user -> the password last found right (server thread)
    std::thread thread;

    // By now the thread has been joined or was never started. Descriptors still at -1 were not
    // opened, which happens when the constructor throws midway.
    ~Impl() {
        connections.clear();
        if (ctx)
            SSL_CTX_free(ctx);
        for (int fd : {listener, wake[0], wake[1]})
            if (fd >= 0)
                ::close(fd);
    }

    // The last colon separates the port, so "[::1]:9464" becomes host "::1" and service "9464";
    // getaddrinfo wants the address without brackets.
    void listen_on(const std::string& address) {
        const auto colon = address.rfind(':');
        std::string host = address.substr(0, colon);
        const std::string service = address.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        // Both parts must be numeric, so no name lookup can delay the start, and a host name is
        // refused with an error.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
            throw std::runtime_error(::gai_strerror(rc));
        // Frees the address list on return and on each throw below; it has to live until bind()
        // has read the address.
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
        // Non-blocking, so that accept_all() gets an error and not a stalled thread when no client
        // is left.
        listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener < 0)
            throw std::runtime_error(std::strerror(errno));
        // Set before bind(), so a restart can take the port again while old connections linger in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listener, 128) != 0)
            throw std::runtime_error(std::strerror(errno));
        // Asks for the address actually bound: with port 0 the system has chosen one. The storage
        // type has room for either family, and the port comes in network byte order.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }

    void load_tls() {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx)
            throw std::runtime_error(ssl_error());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // With partial writes SSL_write returns once some data is out, and step() continues from
        // `sent`. The second mode allows a retry from a different buffer address.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_CTX_use_certificate_chain_file(ctx, web.cert_file.c_str()) != 1)
            throw std::runtime_error(web.cert_file + ": " + ssl_error());
        if (SSL_CTX_use_PrivateKey_file(ctx, web.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error(web.key_file + ": " + ssl_error());
        if (SSL_CTX_check_private_key(ctx) != 1)
            throw std::runtime_error(web.key_file + " is not the key of " + web.cert_file);
    }

    // Checks the base64 part of a Basic header: it must decode to user, colon, password. No
    // configured users means no check; empty credentials have no colon and fail.
    bool authorised(std::string_view credentials) {
        if (web.users.empty())
            return true;
        const std::string pair = base64_decoded(credentials);
        const auto colon = pair.find(':');
        if (colon == std::string::npos)
            return false;
        const std::string user = pair.substr(0, colon), password = pair.substr(colon + 1);
        const auto hash = web.users.find(user);
        if (hash == web.users.end())
            return false;
        // bcrypt costs tens of milliseconds: a scraper that keeps sending the right password
        // pays it once.
        if (const auto known = verified.find(user); known != verified.end() && known->second == password)
            return true;
        if (!bcrypt_matches(hash->second, password))
            return false;
        // Only a password that passed bcrypt is kept, one for each user. A different one misses
        // the shortcut above and is hashed again.
        verified[user] = password;
        return true;
    }

    // Called once the blank line has arrived. Tests the request line, method, credentials and path
    // in that order, answering 400, 405, 401 or 404 at the first that fails, so metrics() runs
    // only for an accepted request. HEAD runs it too, since the length must be known.
    std::string answer(const std::string& request) {
        const std::string_view text(request);
        const auto line_end = text.find("\r\n");
        const std::string_view line = text.substr(0, line_end);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
            !line.substr(sp2 + 1).starts_with("HTTP/"))
            return response(400, "Bad Request", "Bad request\n");
        const std::string_view method = line.substr(0, sp1);
        std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        path = path.substr(0, path.find('?'));
        const bool head = method == "HEAD";
        if (method != "GET" && !head)
            return response(405, "Method Not Allowed", "Only GET\n", "Allow: GET, HEAD\r\n");
        std::string_view credentials;
        // Starts after the request line. The closing blank line has no colon and is skipped; if
        // several Basic headers are sent, the last one counts.
        for (std::size_t at = line_end + 2; at < text.size();) {
            const auto end = text.find("\r\n", at);
            const std::string_view header = text.substr(at, end - at);
            at = end == std::string_view::npos ? text.size() : end + 2;
            const auto colon = header.find(':');
            if (colon == std::string_view::npos || !equal_nocase(header.substr(0, colon), "authorization"))
                continue;
            const std::string_view value = trimmed(header.substr(colon + 1));
            // The six characters include the space, so a bare "Basic" or another scheme leaves
            // `credentials` unchanged.
            if (value.size() > 6 && equal_nocase(value.substr(0, 6), "basic "))
                credentials = trimmed(value.substr(6));
        }
        if (!authorised(credentials))
            return response(401, "Unauthorized", "Unauthorized\n",
                            "WWW-Authenticate: Basic realm=\"corvane\"\r\n", head);
        if (path != "/metrics")
            return response(404, "Not Found", "Not found: the metrics are at /metrics\n", {}, head);
        return response(200, "OK", metrics(), {}, head);
    }

    // Reads or writes what the socket allows now; marks the connection done when it is finished.
    void step(Connection& c) {
        char buffer[4096];
        // Keeps reading until wait_for() says stop: decrypted bytes may be waiting inside OpenSSL,
        // where poll() cannot see them. The first SSL_read also carries out the handshake.
        while (!c.answering && !c.done) {
            const int n = c.ssl ? SSL_read(c.ssl, buffer, sizeof buffer)
                                : static_cast<int>(::recv(c.fd, buffer, sizeof buffer, 0));
            if (n > 0) {
                c.in.append(buffer, static_cast<std::size_t>(n));
                // Searches all that has arrived, not just the new bytes, since the blank line may
                // be split between two reads.
                if (c.in.find("\r\n\r\n") != std::string::npos) {
                    c.out = answer(c.in);
                    c.answering = true;
                } else if (c.in.size() > MAX_REQUEST_BYTES) {
                    c.out = response(431, "Request Header Fields Too Large", "Request too large\n");
                    c.answering = true;
                }
            } else if (!wait_for(c, n)) {
                return;
            }
        }
        while (c.answering && !c.done) {
            const std::size_t left = c.out.size() - c.sent;
            if (left == 0) {
                // Sends the closing alert without waiting for the client's.
                if (c.ssl)
                    SSL_shutdown(c.ssl);
                c.done = true;
                return;
            }
            // Keeps the length within the int that SSL_write takes; a longer response goes out
            // over several passes.
            const int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
            // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could
            // end the process.
            const int n = c.ssl ? SSL_write(c.ssl, c.out.data() + c.sent, chunk)
                                : static_cast<int>(::send(c.fd, c.out.data() + c.sent,
                                                          static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
            if (n > 0)
                c.sent += static_cast<std::size_t>(n);
            else if (!wait_for(c, n))
                return;
        }
    }

    // After a read or write that moved nothing: whether to try again at once; otherwise sets what
    // to wait for, or marks the connection done.
    static bool wait_for(Connection& c, int n) {
        // OpenSSL names the direction, because a read can need the socket writable and a write can
        // need it readable. The queue is emptied after SSL_get_error has consulted it, so nothing
        // carries over to another connection.
        if (c.ssl) {
            const int e = SSL_get_error(c.ssl, n);
            ERR_clear_error();
            if (e == SSL_ERROR_WANT_READ)
                c.events = POLLIN;
            else if (e == SSL_ERROR_WANT_WRITE)
                c.events = POLLOUT;
            else
                c.done = true;
            return false;
        }
        // A signal interrupted the call before any data moved, so the caller's loop repeats it. A
        // recv() of 0, the peer's end of stream, falls through to done.
        if (n < 0 && errno == EINTR)
            return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            c.events = c.answering ? POLLOUT : POLLIN;
        else
            c.done = true;
        return false;
    }

    // Empties the backlog until accept4() fails. Eviction can destroy a connection that `polled`
    // points to, so run() calls this after its loop over them.
    void accept_all() {
        while (true) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (connections.size() >= MAX_CONNECTIONS)
                connections.pop_front(); // the oldest, nearest its deadline
            Connection& c = connections.emplace_back();
            c.fd = fd;
            c.deadline = Clock::now() + REQUEST_TIME;
            if (ctx) {
                c.ssl = SSL_new(ctx);
                if (!c.ssl || SSL_set_fd(c.ssl, fd) != 1) {
                    ERR_clear_error();
                    connections.pop_back();
                    continue;
                }
                SSL_set_accept_state(c.ssl);
            }
            // Tried at once, since the request may already be there; if not, this sets the event
            // for the next poll.
            step(c);
        }
    }

    // Slots 0 and 1 are the pipe and the listener, so connection i is at i + 2. Rebuilding both
    // lists each round keeps them in step with the connections.
    void run() {
        std::vector<pollfd> fds;
        std::vector<Connection*> polled;
        while (true) {
            fds.assign({{wake[0], POLLIN, 0}, {listener, POLLIN, 0}});
            polled.clear();
            auto next = Clock::now() + std::chrono::seconds(1);
            for (Connection& c : connections) {
                fds.push_back({c.fd, c.events, 0});
                polled.push_back(&c);
                next = std::min(next, c.deadline);
            }
            // Truncation to whole milliseconds could wake the loop just short of a deadline, so 1
            // is added: 2.7 ms left polls for 3. A past deadline is raised to 0 first.
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // After a signal the `revents` are still the zeros set above, so the round only sweeps
            // out late connections and polls again.
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0 &&
                errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            // Hang-ups and errors are reported unasked, so any event leads to step(), whose read
            // or write then finds the cause. step() erases nothing, which keeps the pointers
            // valid.
            for (std::size_t i = 0; i < polled.size(); ++i)
                if (fds[i + 2].revents)
                    step(*polled[i]);
            if (fds[1].revents)
                accept_all();
            // Measured against a deadline set at accept, so trickling in bytes buys a client no
            // extra time.
            const auto now = Clock::now();
            connections.remove_if([&](const Connection& c) { return c.done || c.deadline <= now; });
        }
    }
};

MetricsHttpServer::MetricsHttpServer(const std::string& address, const WebConfig& web, Handler metrics)
    : impl_(std::make_unique<Impl>()) {
    impl_->web = web;
    impl_->metrics = std::move(metrics);
    if (!web.cert_file.empty())
        impl_->load_tls();
    impl_->listen_on(address);
    // Needed before the thread starts, as run() polls its read end. If this fails, ~Impl closes
    // the listener.
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::strerror(errno));
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// One byte makes the pipe readable and run() returns; its value is not looked at. The join has to
// finish before the Impl that the thread uses is destroyed.
MetricsHttpServer::~MetricsHttpServer() {
    const char stop = 1;
    (void)!::write(impl_->wake[1], &stop, 1);
    impl_->thread.join();
}

int MetricsHttpServer::port() const {
    return impl_->port;
}

// Set only when a certificate file was given, and unchanged after construction, so any thread may
// ask.
bool MetricsHttpServer::tls() const {
    return impl_->ctx != nullptr;
}

} // namespace corvane
