#include "core/platform/process.h"

#include "core/platform/utf8.h"

namespace corvane {

std::string decode_tool_output(std::string_view bytes) {
    std::string text = utf8_drop_invalid(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

CommandResult run_rc(const Argv& argv) { return system_runner()->run_rc(argv); }

std::string run(const Argv& argv) { return system_runner()->run(argv); }

} // namespace corvane
