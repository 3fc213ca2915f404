#include "core/platform/program_args.h"

#include "core/platform/wide_text_win.h"

#include <windows.h>
// shellapi.h needs the declarations of windows.h before it.
#include <shellapi.h>

namespace corvane {

std::vector<std::string> program_args(int argc, char** argv) {
    int n = 0;
    if (wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n)) {
        std::vector<std::string> args;
        for (int i = 1; i < n; ++i)
            args.push_back(narrow(wargv[i]));
        LocalFree(wargv);
        SetConsoleOutputCP(CP_UTF8);
        return args;
    }
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace corvane
