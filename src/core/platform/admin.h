// Whether this process may change addresses and routes. One implementation per platform:
// admin_posix.cpp (effective uid 0 or CAP_NET_ADMIN), admin_win.cpp (IsUserAnAdmin).
// False on any failure. Thread-safe.
#pragma once

namespace corvane {

bool is_admin();

} // namespace corvane
