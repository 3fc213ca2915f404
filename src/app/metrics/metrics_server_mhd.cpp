#include "app/metrics/metrics_server.h"

#include "app/metrics/http_request.h"
#include "app/metrics/metrics_socket.h"
#include "app/metrics/password_check.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane {

namespace {

// Threads that serve connections, each waiting on its own set (epoll on Linux); bcrypt never runs
// on them.
constexpr unsigned POOL_THREADS = 4;
// Open connections in all and from one address: a flood from one address leaves room for the
// scrapers at the others. Past either, a new connection is closed at once.
constexpr unsigned MAX_CONNECTIONS = 512;
constexpr unsigned MAX_PER_ADDRESS = 128;
// A connection that sends nothing for this long (a TLS handshake, a request, keep-alive) is closed.
constexpr unsigned IDLE_SECONDS = 5;
constexpr unsigned LISTEN_BACKLOG = 1024;
// Requests waiting for bcrypt; more are answered 503 at once.
constexpr std::size_t MAX_WAITING_CHECKS = 32;
// How often the web config and its files are looked at for a change.
constexpr auto WATCH_INTERVAL = std::chrono::seconds(1);
// How long a daemon that a changed web config replaced goes on serving the connections it has.
constexpr auto RETIRE_AFTER = std::chrono::seconds(2 * IDLE_SECONDS);

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One request's state across the calls of the access handler.
struct Request {
    enum Verdict { unknown, allowed, refused, unavailable };
    std::atomic<int> verdict{unknown}; // set by the password worker before it resumes the connection
};

// The TLS peer's certificate against client_auth_type.
bool client_certificate_passes(MHD_Connection* connection, ClientAuth mode) {
    if (mode == ClientAuth::none || mode == ClientAuth::request)
        return true;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session)
        return false;
    const auto session = static_cast<gnutls_session_t>(info->tls_session);
    unsigned count = 0;
    const bool given = gnutls_certificate_get_peers(session, &count) != nullptr && count > 0;
    if (mode == ClientAuth::require_any)
        return given;
    if (!given)
        return mode == ClientAuth::verify_if_given;
    unsigned status = 0;
    return gnutls_certificate_verify_peers2(session, &status) == 0 && status == 0;
}

// One daemon serving one web config. A changed config starts a new one on the same socket, and
// the old one stops accepting and ends when its connections have.
class Generation {
public:
    // Binds `address`, or, with `socket` given, serves the listening socket of a generation before.
    Generation(const WebConfig& web, const std::shared_ptr<VerdictCache>& cache,
               MetricsServer::Handler metrics, const ListenAddress& address, MHD_socket socket)
        : web_(web), check_(web.users, cache), metrics_(std::move(metrics)), worker_(MAX_WAITING_CHECKS) {
        unsigned flags =
            MHD_USE_INTERNAL_POLLING_THREAD | polling_flags() | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
        std::vector<MHD_OptionItem> options = {
            {MHD_OPTION_THREAD_POOL_SIZE, POOL_THREADS, nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS, nullptr},
            {MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_PER_ADDRESS, nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, IDLE_SECONDS, nullptr},
            {MHD_OPTION_LISTEN_BACKLOG_SIZE, LISTEN_BACKLOG, nullptr},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Generation::completed), nullptr},
            {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Generation::logged), this},
        };
        if (socket == MHD_INVALID_SOCKET) {
            if (address.ipv6)
                flags |= MHD_USE_DUAL_STACK; // "[::]" takes IPv4 too
            options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr_storage*>(&address.storage)});
        } else {
            if (address.ipv6)
                flags |= MHD_USE_IPv6;
            options.push_back({MHD_OPTION_LISTEN_SOCKET, static_cast<intptr_t>(socket), nullptr});
        }
        if (web.serves_tls()) {
            flags |= MHD_USE_TLS;
            cert_ = file_text(web.tls.cert_file);
            key_ = file_text(web.tls.key_file);
            priorities_ = gnutls_priorities(web.tls);
            options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_.data()});
            options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_.data()});
            options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, priorities_.data()});
            if (!web.tls.client_ca_file.empty()) {
                trust_ = file_text(web.tls.client_ca_file);
                options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, trust_.data()});
            }
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        starting_ = true;
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Generation::answer, this, MHD_OPTION_ARRAY,
                                   options.data(), MHD_OPTION_END);
        starting_ = false;
        if (!daemon_) {
            worker_.stop();
            std::lock_guard<std::mutex> lock(log_mutex_);
            throw std::runtime_error(start_log_.empty() ? "the HTTP server did not start" : start_log_);
        }
    }

    ~Generation() {
        // Suspended requests are answered first: the daemon may not stop while one waits.
        worker_.stop();
        MHD_stop_daemon(daemon_);
    }

    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;

    int port() const {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
        return info ? info->port : 0;
    }

    MHD_socket listen_socket() const {
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD);
        return info ? info->listen_fd : MHD_INVALID_SOCKET;
    }

    // Stops accepting; the connections open go on.
    void quiesce() {
        const MHD_socket socket = MHD_quiesce_daemon(daemon_);
        close_socket(socket);
    }

private:
    static void logged(void* self, const char* format, va_list args) {
        auto* g = static_cast<Generation*>(self);
        // Only why the start failed is kept: the rest is every client's own trouble.
        if (!g->starting_)
            return;
        char line[512];
        std::vsnprintf(line, sizeof line, format, args);
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '.'))
            text.pop_back();
        std::lock_guard<std::mutex> lock(g->log_mutex_);
        g->start_log_ += (g->start_log_.empty() ? "" : "; ") + text;
    }

    static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        delete static_cast<Request*>(*context);
        *context = nullptr;
    }

    static MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char*, size_t* upload_size, void** context) {
        auto* g = static_cast<Generation*>(self);
        auto* request = static_cast<Request*>(*context);
        if (!request) {
            request = new Request;
            *context = request;
            if (route_request(method, url) == Route::method_not_allowed)
                return g->respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET\n",
                                  {{"Allow", "GET, HEAD"}});
            if (g->web_.serves_tls() && !client_certificate_passes(connection, g->web_.tls.client_auth))
                return g->respond(
                    connection, MHD_HTTP_FORBIDDEN,
                    "Forbidden: a client certificate that client_ca_file verifies is required\n");
            if (!g->check_.required()) {
                request->verdict = Request::allowed;
            } else if (const auto credentials = g->credentials(connection); !credentials) {
                request->verdict = Request::refused;
            } else if (const auto known = g->check_.cached(*credentials)) {
                request->verdict = *known ? Request::allowed : Request::refused;
            } else {
                // bcrypt on the worker; the connection sleeps until it has the verdict.
                const bool queued = g->worker_.submit(
                    [g, connection, request, c = *credentials](bool run) {
                        request->verdict = !run                  ? Request::unavailable
                                           : g->check_.verify(c) ? Request::allowed
                                                                 : Request::refused;
                        MHD_resume_connection(connection);
                    },
                    [connection] { MHD_suspend_connection(connection); });
                if (queued)
                    return MHD_YES;
                request->verdict = Request::unavailable;
            }
        }
        *upload_size = 0; // a body, where one came, is not read
        switch (request->verdict.load()) {
        case Request::allowed:
            break;
        case Request::refused:
            return g->respond(connection, MHD_HTTP_UNAUTHORIZED, "Unauthorized\n",
                              {{"WWW-Authenticate", "Basic realm=\"corvane\""}});
        case Request::unavailable:
            return g->respond(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many password checks waiting\n",
                              {{"Retry-After", "1"}});
        default:
            return MHD_YES;
        }
        if (route_request(method, url) == Route::not_found)
            return g->respond(connection, MHD_HTTP_NOT_FOUND, "Not found: the metrics are at /metrics\n");
        return g->serve_metrics(connection);
    }

    MHD_Result serve_metrics(MHD_Connection* connection) const {
        const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        auto* body = new MetricsServer::Body(metrics_(accept && accepts_gzip(accept)));
        MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
            body->text.size(), const_cast<char*>(body->text.data()),
            [](void* cls) { delete static_cast<MetricsServer::Body*>(cls); }, body);
        if (!response) {
            delete body;
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; version=0.0.4; charset=utf-8");
        // The same URL answers plain or compressed by this header: caches keep both apart.
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        if (body->gzip)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        for (const auto& [name, value] : web_.headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    std::optional<Credentials> credentials(MHD_Connection* connection) const {
        const char* value = nullptr;
        size_t size = 0;
        if (MHD_lookup_connection_value_n(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION,
                                          std::strlen(MHD_HTTP_HEADER_AUTHORIZATION), &value,
                                          &size) != MHD_YES ||
            !value)
            return std::nullopt;
        return basic_credentials(std::string_view(value, size));
    }

    MHD_Result respond(MHD_Connection* connection, unsigned status, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
        MHD_Response* response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                                 MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
        for (const auto* headers : {&web_.headers, &extra})
            for (const auto& [name, value] : *headers)
                MHD_add_response_header(response, name.c_str(), value.c_str());
        const MHD_Result queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    const WebConfig web_;
    const PasswordCheck check_;
    const MetricsServer::Handler metrics_;
    PasswordWorker worker_;
    std::string cert_, key_, trust_, priorities_; // what the daemon was given, kept while it runs
    std::atomic<bool> starting_{false};
    std::mutex log_mutex_;
    std::string start_log_; // guarded by log_mutex_
    MHD_Daemon* daemon_ = nullptr;
};

// What a web config file and the files it names looked like, to see that one has changed.
using Stamp = std::vector<std::pair<std::filesystem::file_time_type, std::uintmax_t>>;

Stamp stamp_of(const std::string& web_file, const WebConfig& web) {
    Stamp stamp;
    std::vector<std::string> files = web.files();
    files.insert(files.begin(), web_file);
    for (const auto& file : files) {
        std::error_code e;
        const auto time = std::filesystem::last_write_time(file, e);
        const auto size = std::filesystem::file_size(file, e);
        stamp.emplace_back(e ? std::filesystem::file_time_type{} : time, e ? 0 : size);
    }
    return stamp;
}

class MhdServer final : public MetricsServer {
public:
    MhdServer(const std::string& address, const WebConfig& web, const std::string& web_file, Handler metrics,
              Log log)
        : address_(listen_address(address)), web_file_(web_file), metrics_(std::move(metrics)),
          log_(std::move(log)), cache_(std::make_shared<VerdictCache>()), web_(web) {
        current_ = std::make_unique<Generation>(web, cache_, metrics_, address_, MHD_INVALID_SOCKET);
        port_ = current_->port();
        tls_ = web.serves_tls();
        if (!web_file_.empty())
            watcher_ = std::thread([this] { watch(); });
    }

    ~MhdServer() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (watcher_.joinable())
            watcher_.join();
    }

    int port() const override { return port_; }
    bool tls() const override { return tls_; }

private:
    void watch() {
        Stamp seen = stamp_of(web_file_, web_);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, WATCH_INTERVAL, [this] { return stopping_; })) {
            // A daemon that no longer accepts is stopped once its connections have had their time.
            while (!retired_.empty() &&
                   std::chrono::steady_clock::now() - retired_.front().first > RETIRE_AFTER)
                retired_.pop_front();
            const Stamp now = stamp_of(web_file_, web_);
            if (now == seen)
                continue;
            WebConfigRead read = read_web_config(web_file_);
            if (read.error.empty()) {
                try {
                    // The new daemon accepts on a copy of the socket before the old one stops.
                    const MHD_socket copy = duplicate_socket(current_->listen_socket());
                    if (copy == MHD_INVALID_SOCKET)
                        throw std::runtime_error("cannot share the listening socket");
                    std::unique_ptr<Generation> next;
                    try {
                        next = std::make_unique<Generation>(read.config, cache_, metrics_, address_, copy);
                    } catch (...) {
                        close_socket(copy);
                        throw;
                    }
                    current_->quiesce();
                    retired_.push_back({std::chrono::steady_clock::now(), std::move(current_)});
                    current_ = std::move(next);
                    web_ = read.config;
                    tls_ = web_.serves_tls();
                    log_("Metrics endpoint: web config " + web_file_ + " read again and applied");
                } catch (const std::exception& e) {
                    read.error = "Metrics endpoint: web config " + web_file_ + ": " + e.what();
                }
            } else {
                read.error = "Metrics endpoint: " + read.error;
            }
            if (!read.error.empty())
                log_(read.error + " (the settings before it still apply)");
            // Stamped after the attempt, with the files the settings now name; but a web config
            // that changed while it was read (written in two steps: truncated, then filled) keeps
            // the stamp from before, so the next look reads it again.
            const Stamp after = stamp_of(web_file_, web_);
            seen = after.front() == now.front() ? after : now;
        }
    }

    const ListenAddress address_;
    const std::string web_file_;
    const Handler metrics_;
    const Log log_;
    const std::shared_ptr<VerdictCache> cache_;
    int port_ = 0;
    std::atomic<bool> tls_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;               // guarded by mutex_
    WebConfig web_;                       // the watcher's
    std::unique_ptr<Generation> current_; // the watcher's, once it runs
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<Generation>>>
        retired_; // the watcher's
    std::thread watcher_;
};

} // namespace

std::unique_ptr<MetricsServer> start_metrics_server(const std::string& address, const WebConfig& web,
                                                    const std::string& web_file,
                                                    MetricsServer::Handler metrics, MetricsServer::Log log) {
    return std::make_unique<MhdServer>(address, web, web_file, std::move(metrics), std::move(log));
}

} // namespace corvane
