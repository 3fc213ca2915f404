// A bulk whois service of our own on 127.0.0.1, for tests: it reads each request up to the
// client's half-close and then answers as configured (chunks with pauses, then close or hold).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

struct WhoisBehaviour {
    std::vector<std::string> chunks;                // sent in order once the request has ended
    std::chrono::milliseconds pause{0};             // between two chunks
    bool hold_open = false;                         // after the last chunk, keep the connection until the server stops
};

class FakeWhoisServer {
public:
    explicit FakeWhoisServer(WhoisBehaviour behaviour);
    ~FakeWhoisServer();
    FakeWhoisServer(const FakeWhoisServer&) = delete;
    FakeWhoisServer& operator=(const FakeWhoisServer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Every request as received up to the half-close, in order of arrival.
    std::vector<std::string> requests() const;
    // Requests that ended with a half-close (the server saw end of data while it could still reply).
    int half_closed() const { return half_closed_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    WhoisBehaviour behaviour_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> half_closed_{0};
    std::atomic<int> active_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_; // guarded by mutex_
    std::thread acceptor_;
};

} // namespace corvane::test
