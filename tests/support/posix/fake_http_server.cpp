#include "support/posix/fake_http_server.h"

#include "support/posix/loopback_server.h"

#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

FakeHttpServer::FakeHttpServer() {
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ >= 0)
        acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    stop_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    while (active_.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void FakeHttpServer::route(const std::string& target, FakeHttpResponse response) {
    std::lock_guard<std::mutex> g(mutex_);
    routes_[target] = std::move(response);
}

std::vector<std::string> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void FakeHttpServer::accept_loop() {
    while (!stop_.load()) {
        if (!wait_readable(listen_fd_, 1000, stop_))
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++active_;
        std::thread([this, fd] {
            serve(fd);
            ::close(fd);
            --active_;
        }).detach();
    }
}

void FakeHttpServer::serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!wait_readable(fd, 10000, stop_))
            return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /target HTTP/1.1"
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return;
    const std::string method = head.substr(0, sp1);
    const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    FakeHttpResponse r{404, "{}", {}, "application/json"};
    {
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(target);
        if (auto it = routes_.find(target); method == "GET" && it != routes_.end())
            r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                      "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n";
    if (!r.location.empty())
        out += "Location: " + r.location + "\r\n";
    out += "\r\n" + r.body;
    send_fully(fd, out);
}

} // namespace corvane::test
