#include "support/posix/fake_http_server.h"

#include <sys/socket.h>

namespace corvane::test {

FakeHttpServer::FakeHttpServer() : acceptor_([this](int fd) { serve(fd); }) {}

void FakeHttpServer::route(const std::string& target, FakeHttpResponse response) {
    std::lock_guard<std::mutex> g(mutex_);
    routes_[target] = std::move(response);
}

std::vector<std::string> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void FakeHttpServer::serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!wait_readable(fd, 10000, acceptor_.stopping()))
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
