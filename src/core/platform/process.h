// Child processes: run a program from an argument vector, its standard output and standard
// error read as one text. One implementation per platform (process_posix.cpp, process_win.cpp);
// CMake compiles exactly one. Thread-safe: any number of threads may run commands at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Argv = std::vector<std::string>;

struct CommandResult {
    int rc = 0;       // the program's exit code; non-zero when it could not be started
    std::string text; // everything it wrote, decoded and with LF line ends
};

// The seam through which every system tool runs; tests inject fakes.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run_rc(const Argv& argv) = 0;
    std::string run(const Argv& argv) { return run_rc(argv).text; }
};

// The runner that starts real programs: no command interpreter, no window, no time-out of its
// own. A program that cannot be started gives a non-zero code and a text with no result line.
std::shared_ptr<CommandRunner> system_runner();

// Free functions over the system runner.
CommandResult run_rc(const Argv& argv);
std::string run(const Argv& argv);

// Bytes as a tool wrote them to text: invalid UTF-8 dropped (no replacement character),
// CR LF and then every lone CR turned into LF.
std::string decode_tool_output(std::string_view bytes);

} // namespace corvane
