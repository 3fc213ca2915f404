// Host names to addresses of either family, through the system's resolver (getaddrinfo; the
// hosts file and DNS as the system is set up). POSIX in resolve_posix.cpp, Winsock in
// resolve_win.cpp; CMake builds exactly one. Blocks while the resolver works; safe from any
// thread.
#pragma once

#include "core/platform/ip_address.h"

#include <string>
#include <vector>

namespace corvane {

// The addresses of `host` in the system's order, without repeats: only IPv4 or only IPv6 ones
// when `choice` says so, both for "Auto". An address literal gives itself (when of the family
// chosen). Empty when nothing resolves.
std::vector<IpAddress> resolve_host(const std::string& host, FamilyChoice choice);

} // namespace corvane
