// Test helper started through the command runner. By default it prints every argument that
// CommandLineToArgvW reads from its command line, one per line, in UTF-8. A first argument of
// "/exit" N ends with exit code N; "/mixed" writes to standard output and standard error in turn
// (after a write of nothing);
// "/hold" PATH creates PATH and waits (at most a minute) until it is deleted.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string to_utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.pop_back(); // the terminating NUL
    return s;
}

void put(DWORD which, const std::string& s) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
    FlushFileBuffers(GetStdHandle(which));
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return 99;
    const std::wstring first = argc > 1 ? argv[1] : L"";
    if (first == L"/exit" && argc > 2) {
        const int code = _wtoi(argv[2]);
        put(STD_OUTPUT_HANDLE, "exit " + std::to_string(code) + "\n");
        return code;
    }
    if (first == L"/mixed") {
        put(STD_OUTPUT_HANDLE, "");
        put(STD_OUTPUT_HANDLE, "out 1\n");
        put(STD_ERROR_HANDLE, "err 2\n");
        put(STD_OUTPUT_HANDLE, "out 3\n");
        return 0;
    }
    if (first == L"/hold" && argc > 2) {
        HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_ALWAYS, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return 98;
        CloseHandle(f);
        for (int i = 0; i < 6000 && GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(10);
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        put(STD_OUTPUT_HANDLE, to_utf8(argv[i]) + "\n");
    LocalFree(argv);
    return 0;
}
