// The program's arguments in UTF-8. On Windows argv holds them in the ANSI code page, which loses
// every character outside it (a user folder named José), so they are taken from the wide command
// line there, and the console is set to show what is printed as UTF-8. One implementation per
// platform (program_args_posix.cpp, program_args_win.cpp). Call it once, first thing in main.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// The arguments after the program's name.
std::vector<std::string> program_args(int argc, char** argv);

} // namespace corvane
