// Bits shared by the test servers: a listening TCP socket on 127.0.0.1 and waiting reads that
// give up when the server stops.
#pragma once

#include <atomic>
#include <string>

namespace corvane::test {

// A listening socket on 127.0.0.1 with a free port; -1 on failure.
int listen_loopback(int& port_out);

// Waits up to `ms` for fd to be readable, in short steps so that `stop` is seen. True when readable.
bool wait_readable(int fd, int ms, const std::atomic<bool>& stop);

// Sends all of `data`; false when the peer is gone.
bool send_fully(int fd, const std::string& data);

} // namespace corvane::test
