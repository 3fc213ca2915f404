// Windows child processes through CreateProcessW. Arguments are quoted so that the child's
// CommandLineToArgvW (and the C runtime, which follows the same rules) gives back exactly our
// vector. The child gets no window, and of all our handles it inherits only the write end of its
// own pipe (and NUL as its input): a child started by another thread at the same moment never
// holds our pipe open. The system tools are taken from the system folder, never from the current
// folder or the program's own folder.
#include "core/platform/process.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>

namespace corvane {
namespace {

constexpr int kCannotStart = 127;

std::wstring lower_case(std::wstring_view s) {
    std::wstring lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    return lower;
}

// The programs that belong to the system, named without a folder: always the copy in the system
// folder, so a ping.exe that lies in the current folder is never run.
bool is_system_tool(const std::wstring& program) {
    if (program.find_first_of(L"\\/:") != std::wstring::npos)
        return false;
    std::wstring lower = lower_case(program);
    if (lower.ends_with(L".exe"))
        lower.resize(lower.size() - 4);
    static constexpr std::array<std::wstring_view, 4> tools{L"tracert", L"ping", L"netsh", L"route"};
    const std::wstring_view name(lower);
    return std::any_of(tools.begin(), tools.end(), [name](std::wstring_view t) { return t == name; });
}

// The full path of a system tool in the system folder; empty when that folder cannot be had.
std::wstring system_tool_path(const std::wstring& program) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return {};
    std::wstring path(dir, n);
    if (!path.ends_with(L'\\'))
        path += L'\\';
    path += program;
    if (!lower_case(program).ends_with(L".exe"))
        path += L".exe";
    return path;
}

// The program's name as the first word of the command line: it is read up to the next blank, or
// between double quotes without any escapes, so quotes go only around a name with blanks.
void append_program(std::wstring& line, const std::wstring& program) {
    if (!program.empty() && program.find_first_of(L" \t") == std::wstring::npos) {
        line += program;
    } else {
        line += L'"';
        line += program;
        line += L'"';
    }
}

void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // Doubled, so that the closing quote is not read as an escaped one.
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += L'"';
        } else {
            line.append(backslashes, L'\\');
            line += *it;
        }
    }
    line += L'"';
}


CommandResult cannot_start(const std::string& program, DWORD code) {
    return {kCannotStart, "cannot start " + program + ": " + win_error_text(code) + "\n"};
}

// Closes a handle when it goes out of scope.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : h(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        h = nullptr;
    }
    explicit operator bool() const { return h && h != INVALID_HANDLE_VALUE; }
};

class WindowsRunner final : public CommandRunner {
public:
    CommandResult run_rc(const Argv& argv) override {
        if (argv.empty())
            return {kCannotStart, "cannot start an empty command\n"};

        const std::wstring program = widen(argv[0]);
        // Other programs are found by the normal search of CreateProcessW.
        std::wstring application;
        if (is_system_tool(program)) {
            application = system_tool_path(program);
            if (application.empty())
                return cannot_start(argv[0], GetLastError());
        }
        std::wstring line;
        append_program(line, application.empty() ? program : application);
        for (std::size_t i = 1; i < argv.size(); ++i) {
            line += L' ';
            append_quoted(line, widen(argv[i]));
        }

        // Neither end is inheritable at first; the write end becomes so only for the handle list.
        HANDLE read_raw = nullptr, write_raw = nullptr;
        if (!CreatePipe(&read_raw, &write_raw, nullptr, 0))
            return cannot_start(argv[0], GetLastError());
        Handle read_end(read_raw), write_end(write_raw);
        if (!SetHandleInformation(write_end.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return cannot_start(argv[0], GetLastError());

        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr));
        if (!null_in)
            return cannot_start(argv[0], GetLastError());

        std::array<HANDLE, 2> inherited{write_end.h, null_in.h};
        SIZE_T attr_size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
        std::vector<unsigned char> attr_buf(attr_size);
        auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
        if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
            return cannot_start(argv[0], GetLastError());
        struct AttrGuard {
            LPPROC_THREAD_ATTRIBUTE_LIST a;
            ~AttrGuard() { DeleteProcThreadAttributeList(a); }
        } attr_guard{attrs};
        if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       sizeof(HANDLE) * inherited.size(), nullptr, nullptr))
            return cannot_start(argv[0], GetLastError());

        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = null_in.h;
        si.StartupInfo.hStdOutput = write_end.h;
        si.StartupInfo.hStdError = write_end.h;
        si.lpAttributeList = attrs;

        PROCESS_INFORMATION pi{};
        const BOOL started =
            CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                           TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &si.StartupInfo, &pi);
        const DWORD start_error = GetLastError();
        // Our copy of the write end must go, or the read below never sees the end of the output.
        write_end.reset();
        null_in.reset();
        if (!started)
            return cannot_start(argv[0], start_error);
        Handle process(pi.hProcess), thread(pi.hThread);

        std::string bytes;
        char buf[4096];
        DWORD n = 0;
        // Until every holder of the write end has closed it (ERROR_BROKEN_PIPE); a zero-byte
        // write by the child reads as a zero-byte success, not as the end.
        while (ReadFile(read_end.h, buf, sizeof buf, &n, nullptr))
            bytes.append(buf, n);

        WaitForSingleObject(process.h, INFINITE);
        DWORD code = 0;
        int rc = GetExitCodeProcess(process.h, &code) ? static_cast<int>(code) : kCannotStart;
        return {rc, decode_tool_output(bytes)};
    }
};

} // namespace

std::shared_ptr<CommandRunner> system_runner() {
    // Never destroyed: detached monitor threads may still ask for it while the program exits.
    static const auto* const runner = new std::shared_ptr<CommandRunner>(std::make_shared<WindowsRunner>());
    return *runner;
}

} // namespace corvane
