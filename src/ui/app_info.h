// The program's name and version as the window title and the About box show them.
#pragma once

namespace corvane {

inline constexpr const char* APP_NAME = "Corvane (GUI)";
inline constexpr const char* APP_VERSION = "2.0";

} // namespace corvane
