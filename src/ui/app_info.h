// The program's name and version as the window title and the About box show them. The version is
// the CMake project's (CORVANE_VERSION), as everywhere else.
#pragma once

namespace corvane {

inline constexpr const char* APP_NAME = "Corvane (GUI)";
inline constexpr const char* APP_VERSION = CORVANE_VERSION;

} // namespace corvane
