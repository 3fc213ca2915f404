#include "support/posix/drip_http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

namespace corvane::test {

DripHttpServer::DripHttpServer(DripOptions options)
    : options_(options), acceptor_([this](int fd) { serve(fd); }) {}

std::vector<DripHttpServer::Ended> DripHttpServer::ended() const {
    std::lock_guard<std::mutex> g(mutex_);
    return ended_;
}

namespace {

// The request through its body (Content-Length); false when the client stops before.
bool read_request(int fd, const std::atomic<bool>& stop) {
    std::string in;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
        if (!wait_readable(fd, 10000, stop))
            return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, static_cast<std::size_t>(n));
        const auto head_end = in.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
            std::size_t length = 0;
            const auto at = in.find("Content-Length: ");
            if (at != std::string::npos && at < head_end)
                length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
            need = head_end + 4 + length;
        }
    }
    return true;
}

// True once the client has closed its side (or reset the connection).
bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

} // namespace

void DripHttpServer::serve(int fd) {
    if (!read_request(fd, acceptor_.stopping()))
        return;
    ++dripping_;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    Ended end;
    // The head at once, then a body far longer than the drip can send: the reply never completes.
    bool sent = send_fully(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    while (sent && elapsed() < options_.limit && !acceptor_.stopping().load()) {
        std::this_thread::sleep_for(options_.every);
        sent = !hung_up(fd) && send_fully(fd, "x");
    }
    end.client_hung_up = !sent;
    end.seconds = std::chrono::duration<double>(elapsed()).count();
    {
        std::lock_guard<std::mutex> g(mutex_);
        ended_.push_back(end);
    }
    --dripping_;
}

} // namespace corvane::test
