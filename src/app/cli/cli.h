// Small command-line toolkit for corvane-cli: a registry of sub-commands and an argument reader.
#pragma once

#include "core/platform/ip_address.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::cli {

// Bad arguments: main prints the usage line of the command and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value out of its range or of the wrong form: main prints the one line, which names the option
// or key, and exits 2 as for any bad argument.
struct BadValue : UsageError {
    using UsageError::UsageError;
};

// A number as a message shows it: "0.2", "100".
std::string number_text(double value);

struct Command {
    std::string name;
    std::string usage;   // the arguments, for "usage: corvane-cli NAME USAGE"
    std::string summary; // one line for --help
    std::function<int(const std::vector<std::string>& args)> run;
    // For COMMAND --help: one line per option, "  --name VALUE  what it does (default: ...)", then
    // the exit status.
    std::string options = {};
};

// Sub-commands register themselves at start-up through a static Registration.
std::map<std::string, Command>& registry();
struct Registration {
    explicit Registration(Command c);
};

// Options of the form --name VALUE (or --name=VALUE) and flags, with positional arguments.
class Args {
public:
    // value_options take a value; flag_options do not. Anything else starting with "--" is an error.
    Args(const std::vector<std::string>& args, const std::vector<std::string>& value_options,
         const std::vector<std::string>& flag_options = {});

    const std::vector<std::string>& positional() const { return positional_; }
    std::optional<std::string> get(const std::string& name) const;
    // Every value given for `name`, in the order given, each with the number of positional
    // arguments before it (an option that applies to the argument it follows).
    std::vector<std::pair<std::size_t, std::string>> all(const std::string& name) const;
    bool flag(const std::string& name) const;

    std::string text(const std::string& name, const std::string& fallback) const;
    long long integer(const std::string& name, long long fallback, long long min, long long max) const;
    double real(const std::string& name, double fallback, double min, double max) const;

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string> values_;
    std::vector<std::pair<std::string, std::pair<std::size_t, std::string>>> ordered_;
    std::vector<std::string> flags_;
};

// The range of --from and --to (ISO 8601 times, local unless they carry an offset): by default
// the 24 hours before --to, which is by default the present. A time of another form, or --from not
// before --to, is a BadValue.
struct TimeRange {
    std::int64_t from = 0, to = 0; // seconds since the epoch [from, to)
};
TimeRange time_range(const Args& args);

// The value of --engine, checked: "system", "native" or none.
std::optional<std::string> engine_option(const Args& args);

// A host that is an address of either family, or a name that resolves to an address of the family
// chosen; else "cannot resolve HOST" as a BadValue.
void require_resolvable(const std::string& host, FamilyChoice family = FamilyChoice::automatic);

// --family 4|6|auto (also IPv4, IPv6, Auto): the family a target given by name is probed over;
// `text` absent: Auto. Anything else is a UsageError.
FamilyChoice family_option(const std::optional<std::string>& text);

// The password of a --password-file: the file's first line without its line end (CR LF or LF).
// It never reaches an argument list, the output or a message. A file that cannot be read is a
// BadValue naming the file.
std::string read_password_file(const std::string& path);

// Ends the program after SIGINT, SIGTERM or SIGHUP: true once one has arrived (or request_stop was
// called, by the service's stop request).
void install_stop_signals();
bool stop_requested();
void request_stop();
// Sleeps up to `seconds`, returning early when a stop was requested.
void sleep_unless_stopped(double seconds);

} // namespace corvane::cli
