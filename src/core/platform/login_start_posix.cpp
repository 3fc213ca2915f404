// Start at login on freedesktop.org desktops: an autostart entry, a .desktop file in the user's
// autostart folder that the session starts at login.
#include "core/platform/login_start.h"

#include "core/platform/file_replace.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_entry() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return fs::path(config) / "autostart" / "corvane.desktop";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return fs::path(home) / ".config" / "autostart" / "corvane.desktop";
    return std::nullopt;
}

// The program as the one word of an Exec line: quoted, with the characters that quoting does not
// cover escaped, and then the backslashes doubled since the key's value is a string too.
std::string exec_word(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::optional<std::string> set_start_at_login(bool on, const std::string& program) {
    const auto entry = autostart_entry();
    if (!entry)
        return std::string("no home folder (neither XDG_CONFIG_HOME nor HOME is an absolute path)");
    std::error_code ec;
    if (!on) {
        fs::remove(*entry, ec);
        if (ec)
            return entry->string() + ": " + ec.message();
        return std::nullopt;
    }
    if (program.find_first_of("\n\r") != std::string::npos)
        return std::string("the program's path holds a line break");
    fs::create_directories(entry->parent_path(), ec);
    if (ec)
        return entry->parent_path().string() + ": " + ec.message();
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Corvane\n"
                             "Comment=Network path monitor\n"
                             "Exec=" +
                             exec_word(program) +
                             "\n"
                             "Icon=corvane\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    if (auto error = replace_file(entry->string(), text))
        return entry->string() + ": " + *error;
    return std::nullopt;
}

bool starts_at_login() {
    const auto entry = autostart_entry();
    std::error_code ec;
    return entry && fs::is_regular_file(*entry, ec);
}

} // namespace corvane
