// The STAMP reflector as a service of its own (corvane-reflector): what `service install-reflector`
// registers and what the run hands to `corvane-cli reflect`. Portable and pure: install and run
// on Windows use it, the unit tests check it everywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::cli {

// The service's name, its virtual account's (NT SERVICE\corvane-reflector) and its folder's under
// %ProgramData%\Corvane.
inline const std::string kReflectorService = "corvane-reflector";

// The options of `reflect` that the service keeps: --listen and --key-file, in that order, each
// only when given.
inline std::vector<std::string> reflector_args(const std::optional<std::string>& listen,
                                               const std::optional<std::string>& key_file) {
    std::vector<std::string> out;
    if (listen)
        out.insert(out.end(), {"--listen", *listen});
    if (key_file)
        out.insert(out.end(), {"--key-file", *key_file});
    return out;
}

// One argument as CommandLineToArgvW and the C runtime read it back: as it is when it has no
// blank, tab or double quote; else in double quotes, a quote inside as \", and the backslashes
// before a quote (or before the closing one) doubled.
inline std::string windows_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

// The command line the Service Control Manager starts: the program (always in quotes, as a
// service's image path with blanks must be), `service run-reflector` and the kept options.
inline std::string reflector_service_command(const std::string& program, const std::optional<std::string>& listen,
                                             const std::optional<std::string>& key_file) {
    std::string out = "\"";
    out += program;
    out += "\" service run-reflector";
    for (const auto& a : reflector_args(listen, key_file))
        out += " " + windows_argument(a);
    return out;
}

} // namespace corvane::cli
