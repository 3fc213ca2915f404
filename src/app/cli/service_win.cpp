// The service on Windows: corvane-cli registered with the Service Control Manager as
// corvane-monitor-SITE (own process, LocalSystem, started at boot), which starts it as
// `corvane-cli service run SITE --config FILE`. That run reports to the manager through its
// handler and SetServiceStatus, runs the monitor in %ProgramData%\Corvane\SITE (its CSV log, its
// settings and its output, monitor.log) and ends the monitor cleanly on a stop request.
#include "cli.h"
#include "service.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>
// After windows.h: the known folders and CoTaskMemFree.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvane::cli {
namespace {


int failed(const std::string& what, DWORD code = GetLastError()) {
    std::cerr << what << ": " << win_error_text(code)
              << (code == ERROR_ACCESS_DENIED ? " (run it from an administrator's console)" : "")
              << std::endl;
    return 1;
}

// Service handles, closed when they go.
struct Handle {
    SC_HANDLE h = nullptr;
    explicit Handle(SC_HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h)
            CloseServiceHandle(h);
    }
};

std::wstring program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Waits up to `seconds` for the service to reach `state`; the last state seen.
DWORD wait_for_state(SC_HANDLE service, DWORD state, int seconds) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed))
            return 0;
        if (status.dwCurrentState == state || std::chrono::steady_clock::now() >= end)
            return status.dwCurrentState;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// %ProgramData%\Corvane\SITE, from the shell's known folder (a service's environment may lack
// the variable).
std::wstring state_folder(const std::string& site) {
    std::wstring base = L"C:\\ProgramData";
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path)
        base = path;
    CoTaskMemFree(path);
    return base + L"\\Corvane\\" + widen(site);
}

// The run under the Service Control Manager.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
std::vector<std::string> g_monitor_args;
std::wstring g_log;

// From the service's thread and the handler's: one report at a time, and none after the last.
void report(DWORD state, DWORD exit_code = 0, DWORD wait_hint = 0) {
    static std::mutex mutex;
    static DWORD checkpoint = 0;
    const std::lock_guard<std::mutex> lock(mutex);
    if (g_status.dwCurrentState == SERVICE_STOPPED && state != SERVICE_START_PENDING)
        return;
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    g_status.dwServiceSpecificExitCode = exit_code;
    g_status.dwWaitHint = wait_hint;
    g_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkpoint;
    SetServiceStatus(g_status_handle, &g_status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The monitor sees the request within its tick, prints its tables and returns.
        report(SERVICE_STOP_PENDING, 0, 30000);
        request_stop();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The monitor's output (standard output and error) goes to the log file: a service has no console.
void log_to(const std::wstring& log) {
    static std::ofstream out;
    out.open(std::filesystem::path(log), std::ios::app | std::ios::binary);
    if (!out)
        return;
    out << std::unitbuf;
    std::cout.rdbuf(out.rdbuf());
    std::cerr.rdbuf(out.rdbuf());
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerExW(L"", control_handler, nullptr);
    if (!g_status_handle)
        return;
    report(SERVICE_START_PENDING, 0, 10000);
    log_to(g_log);
    std::cerr << "corvane-cli monitor";
    for (const auto& a : g_monitor_args)
        std::cerr << " " << a;
    std::cerr << std::endl;
    report(SERVICE_RUNNING);
    int rc = 1;
    try {
        rc = registry().at("monitor").run(g_monitor_args);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        rc = 2;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    report(SERVICE_STOPPED, static_cast<DWORD>(rc));
}

} // namespace

int service_install(const std::string& site, const std::string& config_file) {
    std::error_code ec;
    const std::filesystem::path config = std::filesystem::absolute(std::filesystem::u8path(config_file), ec);
    if (ec || !std::filesystem::is_regular_file(config, ec))
        throw BadValue("--config " + config_file + ": no such file");
    {
        std::ifstream in(config, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        parse_site_config(text.str()); // a file that cannot be used fails here, not at boot
    }
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager.h)
        return failed("Service Control Manager");
    const std::wstring command = L"\"" + program_path() + L"\" service run " + widen(site) + L" --config \"" +
                                 config.wstring() + L"\"";
    const std::wstring name = widen(service_name(site));
    const std::wstring display = L"Corvane monitor (" + widen(site) + L")";
    Handle service(CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service.h)
        return failed("Installing " + service_name(site));
    std::wstring about = L"Corvane network path monitor for site " + widen(site) + L", with the options of " +
                         config.wstring();
    SERVICE_DESCRIPTIONW description{about.data()};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
    std::cout << "Installed " << service_name(site) << " (starts at boot; now: corvane-cli service start "
              << site << ")" << std::endl;
    return 0;
}

int service_uninstall(const std::string& site) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h)
        return failed("Service Control Manager");
    Handle service(OpenServiceW(manager.h, widen(service_name(site)).c_str(),
                                DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.h)
        return failed(service_name(site));
    SERVICE_STATUS status{};
    if (ControlService(service.h, SERVICE_CONTROL_STOP, &status))
        wait_for_state(service.h, SERVICE_STOPPED, 60);
    if (!DeleteService(service.h))
        return failed("Removing " + service_name(site));
    std::cout << "Removed " << service_name(site) << std::endl;
    return 0;
}

int service_start(const std::string& site) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h)
        return failed("Service Control Manager");
    Handle service(
        OpenServiceW(manager.h, widen(service_name(site)).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service.h)
        return failed(service_name(site));
    if (!StartServiceW(service.h, 0, nullptr))
        return failed("Starting " + service_name(site));
    if (wait_for_state(service.h, SERVICE_RUNNING, 30) != SERVICE_RUNNING) {
        std::cerr << service_name(site) << " did not reach RUNNING; see " << narrow(state_folder(site))
                  << "\\monitor.log" << std::endl;
        return 1;
    }
    std::cout << "Started " << service_name(site) << std::endl;
    return 0;
}

int service_stop(const std::string& site) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h)
        return failed("Service Control Manager");
    Handle service(
        OpenServiceW(manager.h, widen(service_name(site)).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.h)
        return failed(service_name(site));
    SERVICE_STATUS status{};
    if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status))
        return failed("Stopping " + service_name(site));
    if (wait_for_state(service.h, SERVICE_STOPPED, 60) != SERVICE_STOPPED) {
        std::cerr << service_name(site) << " did not stop within 60 s" << std::endl;
        return 1;
    }
    std::cout << "Stopped " << service_name(site) << std::endl;
    return 0;
}

int service_run(const std::string& site, const std::string& config_file) {
    std::ifstream in(std::filesystem::u8path(config_file), std::ios::binary);
    if (!in)
        throw BadValue("--config " + config_file + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    const SiteConfig config = parse_site_config(text.str());
    g_monitor_args = config.monitor_args;

    // The site's own folder stands in for the user's: the CSV log, the settings and the history
    // go there, as in /var/lib/corvane/SITE of the Linux service.
    const std::wstring folder = state_folder(site);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    SetCurrentDirectoryW(folder.c_str());
    for (const wchar_t* name : {L"USERPROFILE", L"APPDATA", L"LOCALAPPDATA"})
        SetEnvironmentVariableW(name, folder.c_str());
    for (const auto& [key, value] : config.environment)
        _wputenv_s(widen(key).c_str(), widen(value).c_str());
    g_log = folder + L"\\monitor.log";

    std::wstring name = widen(service_name(site));
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::cerr << "service run is started by the Service Control Manager (corvane-cli service start "
                      << site << ")" << std::endl;
        else
            std::cerr << "Service dispatcher: " << win_error_text(code) << std::endl;
        return 2;
    }
    return static_cast<int>(g_status.dwServiceSpecificExitCode);
}

} // namespace corvane::cli
