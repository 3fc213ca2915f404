// Bits shared by the test servers: a listening TCP socket on 127.0.0.1, a thread that accepts on
// it and serves each connection on a thread of its own, waiting reads that give up when the server
// stops, and starting a server program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// A listening socket on 127.0.0.1 with a free port; -1 on failure.
int listen_loopback(int& port_out);

// Waits up to `ms` for fd to be readable, in short steps so that `stop` is seen. True when readable.
bool wait_readable(int fd, int ms, const std::atomic<bool>& stop);

// Sends all of `data`; false when the peer is gone.
bool send_fully(int fd, const std::string& data);

// Listens on 127.0.0.1 (a free port) and hands each accepted connection to `serve` on a thread of
// its own, closing it when `serve` returns. Destruction stops accepting and waits until every
// connection has been served; a server keeps its acceptor as its last member, so that this
// happens before the state its connections use goes away.
class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(std::function<void(int fd)> serve);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Set once the server stops; for wait_readable in `serve`.
    const std::atomic<bool>& stopping() const { return stop_; }

private:
    void accept_loop();

    std::function<void(int)> serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> active_{0};
    std::thread thread_;
};

// Starts `args` (args[0] looked up on PATH) with standard input from /dev/null and standard output
// and errors both to `output` (created or emptied, owner-only). The child's id, or -1 when it
// cannot be started.
pid_t spawn_server(const std::vector<std::string>& args, const std::string& output = "/dev/null");

} // namespace corvane::test
