// SIP peers on loopback for tests: the real sipp as a UAS, and tiny servers of our own for the
// behaviour sipp cannot show (closing at once, staying silent, replying with arbitrary bytes).
// Every server stops and is reaped in its destructor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// sipp running a UAS scenario from tests/fixtures/sip on 127.0.0.1 (or on `ip`, "::1" say). `transport` is sipp's
// -t value: "u1" (UDP), "t1" (TCP) or "l1" (TLS). port 0 picks a free one. `extra` goes on sipp's
// command line as given (for example -deadcall_wait 1); with an empty scenario it names a built-in
// one (-sn uas).
class SippUas {
public:
    SippUas(const std::string& scenario, const std::string& transport, int port = 0,
            std::vector<std::string> extra = {}, std::string ip = "127.0.0.1");
    ~SippUas();
    SippUas(const SippUas&) = delete;
    SippUas& operator=(const SippUas&) = delete;

    // True once sipp listens; otherwise `error()` tells why.
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

private:
    bool launch(const std::string& scenario, const std::string& transport, int port);
    std::vector<std::string> extra_;
    std::string ip_;
    void kill_child();

    int pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string error_;
    std::string log_path_;
};

// A free port on 127.0.0.1 for both UDP and TCP at the moment of asking.
int free_loopback_port();

// What an own server does with each request.
enum class ServerMode {
    reply,  // answers every datagram (UDP) or the first read of each connection (TCP) with `reply`
    close,  // TCP: accepts and ends the connection at once (FIN, no reset), sending nothing
    silent, // reads and never answers
};

// A loopback server on 127.0.0.1, UDP or TCP, on a thread of its own.
class LoopbackServer {
public:
    LoopbackServer(bool tcp, ServerMode mode, std::string reply = {});
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // Datagrams received (UDP) or connections accepted (TCP).
    int requests() const { return requests_.load(); }
    // The source address of the latest request, dotted.
    std::string last_peer() const;
    // The latest request's bytes.
    std::string last_request() const;

private:
    void serve();

    const bool tcp_;
    const ServerMode mode_;
    const std::string reply_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::string last_peer_;    // guarded by mutex_
    std::string last_request_; // guarded by mutex_
    std::thread thread_;
};

// A TCP port on 127.0.0.1 that refuses connections: bound, never listening, held until destroyed.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace corvane::test
