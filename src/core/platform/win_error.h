// The system's own text for a Windows error code. Windows only (win_error_win.cpp); thread-safe.
#pragma once

#include <string>

namespace corvane {

// The text FormatMessage gives for `code` (a GetLastError, WSAGetLastError, LSTATUS or HRESULT code),
// in UTF-8, without its trailing line break and spaces; "error N" when the system has no text for it.
std::string win_error_text(unsigned long code);

} // namespace corvane
