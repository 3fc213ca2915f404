// A bulk whois service of our own on 127.0.0.1, for tests: it reads each request up to the
// client's half-close and then answers as configured (chunks with pauses, then close or hold).
#pragma once

#include "support/posix/loopback_server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

struct WhoisBehaviour {
    std::vector<std::string> chunks;                // sent in order once the request has ended
    std::chrono::milliseconds pause{0};             // between two chunks
    bool hold_open = false;                         // after the last chunk, keep the connection until the server stops
    bool endless = false; // after the chunks, send the last one again after each pause until the client goes
};

class FakeWhoisServer {
public:
    explicit FakeWhoisServer(WhoisBehaviour behaviour);
    FakeWhoisServer(const FakeWhoisServer&) = delete;
    FakeWhoisServer& operator=(const FakeWhoisServer&) = delete;

    int port() const { return acceptor_.port(); }
    int connections() const { return acceptor_.accepted(); }
    // Every request as received up to the half-close, in order of arrival.
    std::vector<std::string> requests() const;
    // Requests that ended with a half-close (the server saw end of data while it could still reply).
    int half_closed() const { return half_closed_.load(); }
    // Reply bytes the system took from the server, over all connections.
    std::size_t bytes_sent() const { return bytes_sent_.load(); }
    // Connections the server has finished with.
    int finished() const { return finished_.load(); }

private:
    void serve(int fd);
    void serve_request(int fd);

    WhoisBehaviour behaviour_;
    std::atomic<int> half_closed_{0};
    std::atomic<std::size_t> bytes_sent_{0};
    std::atomic<int> finished_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_; // guarded by mutex_
    LoopbackAcceptor acceptor_;         // last: its connections use the members above
};

} // namespace corvane::test
