#include "support/posix/fake_whois_server.h"

#include <sys/socket.h>

#include <thread>

namespace corvane::test {

FakeWhoisServer::FakeWhoisServer(WhoisBehaviour behaviour)
    : behaviour_(std::move(behaviour)), acceptor_([this](int fd) { serve(fd); }) {}

std::vector<std::string> FakeWhoisServer::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void FakeWhoisServer::serve(int fd) {
    serve_request(fd);
    ++finished_;
}

void FakeWhoisServer::serve_request(int fd) {
    std::string request;
    char buf[4096];
    bool ended = false;
    while (wait_readable(fd, 10000, acceptor_.stopping())) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        request.append(buf, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(request);
    }
    if (!ended)
        return; // no half-close: a client that waits for it gets nothing
    ++half_closed_;
    const auto send = [&](const std::string& chunk) {
        if (!send_fully(fd, chunk))
            return false;
        bytes_sent_ += chunk.size();
        return true;
    };
    for (std::size_t i = 0; i < behaviour_.chunks.size(); ++i) {
        if (i > 0 && behaviour_.pause.count() > 0)
            std::this_thread::sleep_for(behaviour_.pause);
        if (!send(behaviour_.chunks[i]))
            return;
    }
    while (behaviour_.endless && !behaviour_.chunks.empty() && !acceptor_.stopping().load()) {
        std::this_thread::sleep_for(behaviour_.pause);
        if (!send(behaviour_.chunks.back()))
            return;
    }
    // The client's half-close already ended our reading side, so its final close cannot be seen
    // here: a held connection stays open until the server stops.
    while (behaviour_.hold_open && !acceptor_.stopping().load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace corvane::test
