// corvane-cli settings path|show|set KEY VALUE: the settings file without the settings dialog.
#include "cli.h"

#include "core/settings/app_settings.h"

#include <iostream>

namespace corvane::cli {
namespace {

// The record as the file holds it, with LF line ends and a final one, for a terminal or a script.
std::string shown(const AppSettings& s) {
    std::string text = settings_file_text(s);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out + "\n";
}

int cmd_settings(const std::vector<std::string>& args) {
    if (args.empty())
        throw UsageError("expects path, show or set");
    const std::string& what = args[0];
    if (what == "path" && args.size() == 1) {
        std::cout << CONFIG_PATH() << "\n";
        return 0;
    }
    if (what == "show" && args.size() == 1) {
        std::cout << shown(load_settings()) << std::flush;
        return 0;
    }
    if (what == "set" && args.size() == 3) {
        AppSettings s = load_settings();
        std::string* field = s.field(args[1]);
        if (!field) {
            std::string keys;
            for (const char* k : AppSettings::keys())
                keys += std::string(keys.empty() ? "" : ", ") + k;
            throw UsageError("unknown key '" + args[1] + "'; the keys are " + keys + ", " + PROBE_ENGINE_KEY);
        }
        if (args[1] == PROBE_ENGINE_KEY && !is_probe_engine(args[2]))
            throw UsageError(std::string(PROBE_ENGINE_KEY) + " takes " + PROBE_ENGINE_SYSTEM + " or " +
                             PROBE_ENGINE_NATIVE);
        *field = args[2];
        if (auto error = create_user_folder()) {
            std::cerr << save_failed_text(*error) << "\n";
            return 1;
        }
        if (auto error = save_settings(s)) {
            std::cerr << save_failed_text(*error) << "\n";
            return 1;
        }
        return 0;
    }
    throw UsageError("expects path, show or set KEY VALUE");
}

const Registration reg{{"settings", "path | show | set KEY VALUE",
                        "Print the settings file's path, print the settings as loaded (defaults included), or "
                        "change one of them and save.",
                        cmd_settings}};

} // namespace
} // namespace corvane::cli
