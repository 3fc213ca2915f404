// An HTTP server on 127.0.0.1 that takes a request whole, sends the head of its reply and then
// drips the body one byte at a time with a pause between bytes, so that no single wait of the
// client runs out. It records
// how each exchange ended: the client hung up, or the drip ran to its limit.
#pragma once

#include "support/posix/loopback_server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

struct DripOptions {
    std::chrono::milliseconds every{200}; // between two bytes
    std::chrono::seconds limit{60};       // the server gives up dripping after this
};

class DripHttpServer {
public:
    struct Ended {
        double seconds = 0.0;        // from the end of the request to the end of the exchange
        bool client_hung_up = false; // false: the drip reached its limit
    };

    explicit DripHttpServer(DripOptions options = {});
    DripHttpServer(const DripHttpServer&) = delete;
    DripHttpServer& operator=(const DripHttpServer&) = delete;

    bool ok() const { return acceptor_.ok(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + "/hook"; }
    // Requests received whole and being answered now.
    int dripping() const { return dripping_.load(); }
    // The exchanges that have ended, in order.
    std::vector<Ended> ended() const;

private:
    void serve(int fd);

    DripOptions options_;
    std::atomic<int> dripping_{0};
    mutable std::mutex mutex_;
    std::vector<Ended> ended_;  // guarded by mutex_
    LoopbackAcceptor acceptor_; // last: its connections use the members above
};

} // namespace corvane::test
