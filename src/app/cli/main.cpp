// corvane-cli: Corvane without a window, for machines without a display and for scripts.
#include "cli.h"
#include "core/platform/process_signals.h"
#include "core/platform/program_args.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace corvane::cli;

namespace {

void print_help(std::ostream& out) {
    out << "usage: corvane-cli COMMAND [ARGS]\n\nCommands:\n";
    for (const auto& [name, cmd] : registry())
        out << "  " << name << " " << cmd.usage << "\n      " << cmd.summary << "\n";
    out << "\n  --help     this text\n  --version  the program's version\n";
}

} // namespace

int main(int argc, char** argv) {
    corvane::ignore_broken_pipes();
    const std::vector<std::string> args = corvane::program_args(argc, argv);
    if (args.empty()) {
        print_help(std::cerr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_help(std::cout);
        return 0;
    }
    if (args[0] == "--version") {
        std::cout << "corvane-cli " << CORVANE_VERSION << "\n";
        return 0;
    }
    auto it = registry().find(args[0]);
    if (it == registry().end()) {
        std::cerr << "corvane-cli: unknown command '" << args[0] << "'\n";
        print_help(std::cerr);
        return 2;
    }
    const Command& cmd = it->second;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const auto& a : rest) {
        if (a == "--help") {
            std::cout << "usage: corvane-cli " << cmd.name << " " << cmd.usage << "\n" << cmd.summary << "\n";
            if (!cmd.options.empty())
                std::cout << "\n" << cmd.options;
            return 0;
        }
    }
    try {
        const int rc = cmd.run(rest);
        std::cout.flush();
        // Monitor threads may still be between rounds: end without waiting for them.
        std::fflush(nullptr);
        std::_Exit(rc);
    } catch (const BadValue& e) {
        std::cerr << "corvane-cli " << cmd.name << ": " << e.what() << "\n";
        return 2;
    } catch (const UsageError& e) {
        std::cerr << "corvane-cli " << cmd.name << ": " << e.what() << "\n";
        std::cerr << "usage: corvane-cli " << cmd.name << " " << cmd.usage << "\n";
        return 2;
    }
}
