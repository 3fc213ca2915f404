// The few Winsock calls under the Windows build's metrics server (metrics_server_win.cpp). Every
// socket is non-blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::http_sockets {

using Handle = std::intptr_t; // a file descriptor, or a Winsock SOCKET
constexpr Handle NONE = -1;

// Listens on a numeric address and port ("127.0.0.1", "::1"; port "0" for any); `port` receives
// the port bound. Throws std::runtime_error with the reason.
Handle listen_tcp(const std::string& host, const std::string& service, int& port);

// The next connection waiting on `listener`; NONE when there is none.
Handle accept_one(Handle listener);

// One read or write: the bytes moved, 0 when the peer closed (reads), or one of these.
constexpr long WOULD_BLOCK = -1;
constexpr long FAILED = -2;
long read_some(Handle socket, char* buffer, std::size_t size);
long write_some(Handle socket, const char* data, std::size_t size);

void close(Handle socket);

// What a socket waits for, and what it became.
enum : short { READABLE = 1, WRITABLE = 2, READY = 4 };
struct Waiting {
    Handle socket = NONE;
    short want = READABLE;
    short ready = 0; // READY when the socket can go on (or has failed: the next call tells)
};

// Waits at most `timeout_ms` for any of `sockets`; false on a failure other than an interruption.
bool wait(std::vector<Waiting>& sockets, int timeout_ms);

// Wakes a thread in wait(): it waits on handle() for reading, and notify() makes that readable.
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    Handle handle() const { return read_; }
    void notify();

private:
    Handle read_ = NONE;
    Handle write_ = NONE;
};

} // namespace corvane::http_sockets
