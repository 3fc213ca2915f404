#include "support/posix/sip_servers.h"

#include "support/common/fixtures.h"
#include "support/posix/loopback_server.h"
#include "support/posix/system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::test {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return sa;
}

// A socket bound to 127.0.0.1:port (0: any free port); -1 on failure. The port bound goes to *bound.
int bound_socket(int type, int port, int* bound) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (type == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa = loopback(port);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(sa.sin_port);
    return fd;
}

bool listening(const std::string& transport, int port) {
    const std::string flag = transport == "u1" ? "u" : "t";
    const auto r = shell("ss -Hln" + flag + " 'sport = :" + std::to_string(port) + "'");
    return r.rc == 0 && r.output.find(':' + std::to_string(port)) != std::string::npos;
}

} // namespace

int free_loopback_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = 0;
        const int t = bound_socket(SOCK_STREAM, 0, &port);
        if (t < 0)
            continue;
        const int u = bound_socket(SOCK_DGRAM, port, nullptr);
        ::close(t);
        if (u >= 0) {
            ::close(u);
            return port;
        }
    }
    return 0;
}

SippUas::SippUas(const std::string& scenario, const std::string& transport, int port, std::vector<std::string> extra,
                 std::string ip)
    : extra_(std::move(extra)), ip_(std::move(ip)) {
    // Another process may take a free port before sipp binds it: try a few.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
        const int p = port ? port : free_loopback_port();
        if (launch(scenario, transport, p))
            return;
        kill_child();
        if (port)
            break;
    }
}

bool SippUas::launch(const std::string& scenario, const std::string& transport, int port) {
    port_ = port;
    log_path_ = "/tmp/corvane_sipp_" + std::to_string(getpid()) + "_" + std::to_string(port) + ".log";
    const std::string path = std::string(CORVANE_FIXTURES_DIR) + "/sip/" + scenario;
    std::vector<std::string> argv = {"sipp", "-i", ip_, "-p", std::to_string(port), "-t", transport, "-nostdin"};
    if (!scenario.empty())
        argv.insert(argv.begin() + 1, {"-sf", path});
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    const pid_t pid = spawn_server(argv, log_path_);
    if (pid < 0) {
        error_ = "cannot start sipp (is sip-tester installed?)";
        return false;
    }
    pid_ = pid;
    bool exited = false;
    ready_ = wait_until(
        [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                pid_ = -1;
                return true;
            }
            return listening(transport, port);
        },
        std::chrono::milliseconds(30000));
    if (exited)
        ready_ = false;
    if (!ready_) {
        std::ifstream in(log_path_);
        std::ostringstream s;
        s << in.rdbuf();
        error_ = "sipp did not start listening on port " + std::to_string(port) + ": " + s.str().substr(0, 2000);
    }
    return ready_;
}

void SippUas::kill_child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

SippUas::~SippUas() {
    kill_child();
    if (!log_path_.empty())
        std::remove(log_path_.c_str());
}

LoopbackServer::LoopbackServer(bool tcp, ServerMode mode, std::string reply)
    : tcp_(tcp), mode_(mode), reply_(std::move(reply)) {
    fd_ = bound_socket(tcp ? SOCK_STREAM : SOCK_DGRAM, 0, &port_);
    if (fd_ < 0 || (tcp && ::listen(fd_, 16) != 0) || ::pipe2(wake_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start a loopback server";
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

std::string LoopbackServer::last_peer() const {
    std::lock_guard<std::mutex> g(mutex_);
    return last_peer_;
}

std::string LoopbackServer::last_request() const {
    std::lock_guard<std::mutex> g(mutex_);
    return last_request_;
}

void LoopbackServer::serve() {
    std::vector<int> conns; // open TCP connections
    char buf[65536];
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        const auto note = [&](const sockaddr_in& from, std::string request) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                std::lock_guard<std::mutex> g(mutex_);
                last_peer_ = text;
                last_request_ = std::move(request);
            }
            requests_.fetch_add(1);
        };
        if (fds[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (!tcp_) {
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) {
                    note(from, std::string(buf, static_cast<std::size_t>(n)));
                    if (mode_ == ServerMode::reply)
                        ::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            } else {
                const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
                if (c >= 0) {
                    note(from, {});
                    // A clean end without a byte: close the sending side at once, and read
                    // the request away so that the final close sends no reset.
                    if (mode_ == ServerMode::close)
                        ::shutdown(c, SHUT_WR);
                    conns.push_back(c);
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const int c = fds[i].fd;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    last_request_.append(buf, static_cast<std::size_t>(n));
                }
                if (mode_ == ServerMode::reply)
                    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                continue;
            }
            ::close(c);
            std::erase(conns, c);
        }
    }
    for (int c : conns)
        ::close(c);
}

RefusingPort::RefusingPort() { fd_ = bound_socket(SOCK_STREAM, 0, &port_); }

RefusingPort::~RefusingPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace corvane::test
