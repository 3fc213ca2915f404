// corvane-setup-helper.exe: what the installers (NSIS and MSI) do that their own languages cannot
// do well, one command a run. It ships inside the setup program and the MSI, not in the program
// folder.
//   prepare DIR [--quiet]   stops the services that run a program of DIR (corvane-monitor-SITE
//                           installed from there; their names are kept for `resume`), then looks
//                           for programs of DIR still running (corvane.exe, corvane-cli.exe).
//                           Interactive: names them and asks to close them (Retry / Cancel).
//                           --quiet, or Cancel: starts the stopped services again and exits 32.
//   resume                  starts the services that `prepare` stopped.
//   remove-run DIR          removes the value Corvane under the user's Run key when it starts
//                           DIR's corvane.exe (the window's "Start Corvane when I log in").
//   path add|remove DIR user|machine
//                           adds DIR to (or removes it from) the user's or the machine's Path.
//   firewall add PORT | firewall remove
//                           the inbound TCP rule "Corvane metrics" for PORT (netsh advfirewall).
// Exit codes: 0 done, 32 Corvane is running from DIR (the files are in use), 1 any other failure
// (printed), 87 bad arguments.
#include "firewall_win.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cwctype>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kInUse = 32; // ERROR_SHARING_VIOLATION: the program's files are in use
constexpr const wchar_t* kStateKey = L"Software\\Corvane\\Installer";
constexpr const wchar_t* kStoppedValue = L"StoppedServices";

std::wstring lower(std::wstring s) {
    for (auto& c : s)
        c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

// The folder's full path, without a trailing separator ("C:\\Program Files\\Corvane\\." too).
std::wstring full_folder(std::wstring dir) {
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(dir.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    if (n > 0 && n < std::size(full))
        dir.assign(full, n);
    while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/'))
        dir.pop_back();
    return dir;
}

// The prefix of the paths inside the folder, in lower case.
std::wstring folder_prefix(const std::wstring& dir) {
    return lower(full_folder(dir)) + L"\\";
}

bool inside(const std::wstring& path, const std::wstring& prefix) {
    const std::wstring p = lower(path);
    return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

// The program of a service's command line: the quoted first word, or up to the first blank.
std::wstring program_of(const std::wstring& command) {
    if (!command.empty() && command[0] == L'"') {
        const auto end = command.find(L'"', 1);
        return command.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return command.substr(0, command.find(L' '));
}

struct Running {
    DWORD pid;
    std::wstring path;
};

bool is_program(const std::wstring& path, const std::wstring& prefix) {
    if (!inside(path, prefix))
        return false;
    const std::wstring name = lower(path.substr(prefix.size()));
    return name == L"corvane.exe" || name == L"corvane-cli.exe";
}

// The processes of the folder's programs (not its uninstaller, which runs from there when an
// upgrade starts it in place).
std::vector<Running> running_from(const std::wstring& prefix) {
    std::vector<Running> found;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t path[MAX_PATH * 4];
        DWORD size = static_cast<DWORD>(std::size(path));
        if (QueryFullProcessImageNameW(process, 0, path, &size) && is_program(std::wstring(path, size), prefix))
            found.push_back({entry.th32ProcessID, std::wstring(path, size)});
        CloseHandle(process);
    }
    CloseHandle(snap);
    return found;
}

// A program of the folder that cannot be opened for writing is running (or mapped) too: the
// check that does not depend on seeing every process.
std::vector<std::wstring> locked_programs(const std::wstring& prefix) {
    std::vector<std::wstring> locked;
    for (const wchar_t* name : {L"corvane.exe", L"corvane-cli.exe"}) {
        const std::wstring path = prefix + name;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        else if (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_LOCK_VIOLATION)
            locked.push_back(path);
    }
    return locked;
}

struct Service {
    std::wstring name;
    bool running;
};

// The services named corvane-monitor-* whose program lies in the folder.
std::vector<Service> services_from(const std::wstring& prefix) {
    std::vector<Service> found;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_CONNECT);
    if (!manager)
        return found;
    DWORD needed = 0, count = 0, resume = 0;
    EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                          &count, &resume, nullptr);
    std::vector<BYTE> buffer(needed + 4096);
    resume = 0;
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr)) {
        const auto* list = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            const std::wstring name = list[i].lpServiceName;
            if (lower(name).rfind(L"corvane-monitor-", 0) != 0)
                continue;
            SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG);
            if (!service)
                continue;
            DWORD size = 0;
            QueryServiceConfigW(service, nullptr, 0, &size);
            std::vector<BYTE> config(size + 16);
            if (QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                    static_cast<DWORD>(config.size()), &size)) {
                const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data());
                if (c->lpBinaryPathName && inside(program_of(c->lpBinaryPathName), prefix))
                    found.push_back({name, list[i].ServiceStatusProcess.dwCurrentState != SERVICE_STOPPED});
            }
            CloseServiceHandle(service);
        }
    }
    CloseServiceHandle(manager);
    return found;
}

// Sends the control (stop) or starts the service, then waits up to a minute for the state.
bool drive_service(const std::wstring& name, bool start) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    bool ok = false;
    if (service) {
        SERVICE_STATUS status{};
        if (start)
            StartServiceW(service, 0, nullptr);
        else
            ControlService(service, SERVICE_CONTROL_STOP, &status);
        const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
        for (int i = 0; i < 300; ++i) {
            if (!QueryServiceStatus(service, &status))
                break;
            if (status.dwCurrentState == wanted) {
                ok = true;
                break;
            }
            Sleep(200);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return ok;
}

// The names of the services that `prepare` stopped, kept in the machine's registry between the
// two runs (the installer's own state; removed by `resume`).
void keep_stopped(const std::vector<std::wstring>& names) {
    std::wstring multi;
    for (const auto& n : names)
        multi += n + L'\0';
    multi += L'\0';
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                        &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, kStoppedValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                       static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
        RegCloseKey(key);
    }
}

std::vector<std::wstring> take_stopped() {
    std::vector<std::wstring> names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return names;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, kStoppedValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        RegQueryValueExW(key, kStoppedValue, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
        for (std::size_t at = 0; at < data.size() && data[at];) {
            const std::wstring name(data.c_str() + at);
            names.push_back(name);
            at += name.size() + 1;
        }
    }
    RegDeleteValueW(key, kStoppedValue);
    RegCloseKey(key);
    return names;
}

std::string narrow(const std::wstring& w) {
    if (w.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

int resume() {
    int rc = 0;
    for (const auto& name : take_stopped()) {
        if (drive_service(name, true)) {
            std::cout << "started " << narrow(name) << " again\n";
        } else {
            std::cout << narrow(name) << " did not start again\n";
            rc = 1;
        }
    }
    return rc;
}

int prepare(const std::wstring& given, bool quiet) {
    const std::wstring dir = full_folder(given);
    const std::wstring prefix = folder_prefix(dir);
    std::vector<std::wstring> stopped;
    for (const auto& service : services_from(prefix)) {
        if (!service.running)
            continue;
        if (drive_service(service.name, false)) {
            std::cout << "stopped " << narrow(service.name) << "\n";
            stopped.push_back(service.name);
        } else {
            std::cout << narrow(service.name) << " did not stop\n";
        }
    }
    if (!stopped.empty())
        keep_stopped(stopped);
    for (;;) {
        std::wstring list;
        for (const auto& r : running_from(prefix))
            list += L"  " + r.path + L" (process " + std::to_wstring(r.pid) + L")\n";
        if (list.empty())
            for (const auto& path : locked_programs(prefix))
                list += L"  " + path + L" (in use)\n";
        if (list.empty())
            return 0;
        std::cout << "Corvane is running from " << narrow(dir) << ":\n" << narrow(list);
        if (quiet)
            break;
        const std::wstring text = L"Corvane is running from " + dir + L":\n\n" + list +
                                  L"\nClose it (File > Quit in the window; Ctrl+C or the end of the script for "
                                  L"corvane-cli), then choose Retry.\nCancel leaves the installed version as it is.";
        if (MessageBoxW(nullptr, text.c_str(), L"Corvane setup", MB_RETRYCANCEL | MB_ICONEXCLAMATION | MB_TOPMOST) !=
            IDRETRY)
            break;
    }
    resume();
    return kInUse;
}

int remove_run(const std::wstring& dir) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    wchar_t data[MAX_PATH * 4] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, L"Corvane", nullptr, &type, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && inside(program_of(data), folder_prefix(dir))) {
        RegDeleteValueW(key, L"Corvane");
        std::cout << "removed the Run value Corvane\n";
    }
    RegCloseKey(key);
    return 0;
}

// The Path of the user (HKCU\Environment) or of the machine, with DIR added at the end or removed.
int path(const std::wstring& action, const std::wstring& dir, const std::wstring& scope) {
    const bool machine = scope == L"machine";
    const HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const wchar_t* sub = machine ? L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment" : L"Environment";
    HKEY key;
    if (RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        std::cout << "the " << (machine ? "machine's" : "user's") << " environment cannot be changed\n";
        return 1;
    }
    std::wstring value;
    DWORD type = REG_EXPAND_SZ, size = 0;
    if (RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0) {
        value.resize(size / sizeof(wchar_t) + 1);
        RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
        value.resize(wcsnlen(value.c_str(), value.size()));
    } else {
        type = REG_EXPAND_SZ;
    }
    std::wstring kept;
    const std::wstring wanted = folder_prefix(dir);
    bool present = false;
    for (std::size_t at = 0; at <= value.size();) {
        auto end = value.find(L';', at);
        if (end == std::wstring::npos)
            end = value.size();
        const std::wstring entry = value.substr(at, end - at);
        at = end + 1;
        if (entry.empty())
            continue;
        if (folder_prefix(entry) == wanted) {
            present = true;
            if (action == L"remove")
                continue;
        }
        kept += (kept.empty() ? L"" : L";") + entry;
    }
    if (action == L"add" && !present)
        kept += (kept.empty() ? L"" : L";") + dir;
    LONG rc = ERROR_SUCCESS;
    if (kept != value)
        rc = RegSetValueExW(key, L"Path", 0, type, reinterpret_cast<const BYTE*>(kept.c_str()),
                            static_cast<DWORD>((kept.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        std::cout << "the Path could not be written (error " << rc << ")\n";
        return 1;
    }
    // Programs started from now on (a new console) see the change.
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, 2000, &result);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    const auto is = [&](std::size_t n, const wchar_t* command) { return args.size() >= n && args[0] == command; };
    if (is(2, L"prepare"))
        return prepare(args[1], args.size() > 2 && args[2] == L"--quiet");
    if (is(1, L"resume"))
        return resume();
    if (is(2, L"remove-run"))
        return remove_run(args[1]);
    if (is(4, L"path") && (args[1] == L"add" || args[1] == L"remove") && (args[3] == L"user" || args[3] == L"machine"))
        return path(args[1], args[2], args[3]);
    if (is(3, L"firewall") && args[1] == L"add")
        return corvane::windows::firewall_rule(true, L"Corvane metrics", args[2], L"");
    if (is(2, L"firewall") && args[1] == L"remove")
        return corvane::windows::firewall_rule(false, L"Corvane metrics", L"", L"");
    std::cerr << "usage: corvane-setup-helper prepare DIR [--quiet] | resume | remove-run DIR |\n"
                 "       path add|remove DIR user|machine | firewall add PORT | firewall remove\n";
    return 87;
}
