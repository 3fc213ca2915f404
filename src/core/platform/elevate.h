// Restarting this program with administrator rights. One implementation per platform:
// elevate_win.cpp (the shell's "runas" verb), elevate_posix.cpp (pkexec, which asks the user
// through the desktop's authentication agent). UI thread: blocks while the system asks the user.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct ElevateOptions {
    // The program to start; empty for this program's own executable.
    std::string program;
    // POSIX only: the helper that asks for consent and starts the program as root.
    std::string launcher = "pkexec";
};

// Starts the program again with administrator rights and `extra_args` as its arguments. Once the
// new run has started, ends this process at once with exit status 0 and does not return.
// Otherwise (no helper, the user declined, the system refused) returns the failure's description,
// the {e} of "Could not restart as admin: {e}".
std::string elevate_restart(const std::vector<std::string>& extra_args = {}, const ElevateOptions& options = {});

} // namespace corvane
