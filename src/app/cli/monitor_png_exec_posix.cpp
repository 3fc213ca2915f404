// corvane-cli without Qt: for --png the whole command runs in corvane-cli-png, the same
// program with the timeline renderer, found beside this one (a build folder) or where the window's
// package installs it (CORVANE_PNG_RENDERER, relative to this program's folder).
#include "monitor_png.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace corvane::cli {

std::optional<std::string> hand_png_to_renderer(const std::string& command,
                                                const std::vector<std::string>& args) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "cannot find this program's folder: " + ec.message();
    const fs::path folder = self.parent_path();
    for (const fs::path& renderer : {folder / "corvane-cli-png", folder / CORVANE_PNG_RENDERER}) {
        if (access(renderer.c_str(), X_OK) != 0)
            continue;
        std::vector<std::string> words{renderer.string(), command};
        words.insert(words.end(), args.begin(), args.end());
        std::cout.flush();
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        return "cannot run " + renderer.string() + ": " + std::strerror(errno);
    }
    return "drawing the picture needs corvane-cli-png, which the window's package (corvane) installs";
}

std::optional<std::string> write_monitor_png(const MonitorSession&, const std::string&, std::int64_t,
                                             std::int64_t, bool) {
    return "this corvane-cli draws no pictures itself";
}

} // namespace corvane::cli
