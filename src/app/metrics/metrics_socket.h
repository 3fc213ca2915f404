// The few things around libmicrohttpd that differ between platforms: the address to bind, a copy
// of the listening socket (a changed web config starts a new server on it before the old one
// stops), and how the server's threads wait. metrics_socket_posix.cpp or metrics_socket_win.cpp;
// CMake builds exactly one.
#pragma once

#include <microhttpd.h>

#include <string>

namespace corvane {

// A numeric address and port: "127.0.0.1:9464" or "[::1]:9464".
struct ListenAddress {
    sockaddr_storage storage{};
    bool ipv6 = false;
};

// Throws std::runtime_error when the host is not a numeric address.
ListenAddress listen_address(const std::string& address);

// A second handle to the same socket; MHD_INVALID_SOCKET when it cannot be made.
MHD_socket duplicate_socket(MHD_socket socket);
void close_socket(MHD_socket socket);

// How the server's threads wait for their connections: epoll where there is one.
unsigned polling_flags();

} // namespace corvane
