// The service on Windows: corvane-cli registered with the Service Control Manager as
// corvane-monitor-SITE (own process, started at boot), which starts it as
// `corvane-cli service run SITE --config FILE`. It runs as its virtual account
// NT SERVICE\corvane-monitor-SITE with no privilege but SeChangeNotifyPrivilege, in
// %ProgramData%\Corvane\SITE, a folder that only SYSTEM, the Administrators and that account can
// reach (created so by install, which refuses one that exists with a wider ACL or another owner).
// The manager restarts it 10 s after a failure (three times a day). The run reports to the
// manager through its handler and SetServiceStatus, runs the monitor there (its CSV log, its
// settings and its output, monitor.log, rotated at a size), writes its start, stop, failure and
// each alert line to the Event Log (Application, source corvane-monitor-SITE, registered by
// install) and ends the monitor cleanly on a stop request.
// The STAMP reflector's service, corvane-reflector, is the same with `service run-reflector`
// starting `corvane-cli reflect` in %ProgramData%\Corvane\corvane-reflector, its output in
// reflector.log.
#include "app/cli/site_text.h"
#include "app/windows/firewall_win.h"
#include "cli.h"
#include "reflector_service.h"
#include "service.h"

#include "core/platform/wide_text_win.h"
#include "core/platform/win_error.h"

#include <windows.h>
// After windows.h: the known folders, CoTaskMemFree, security descriptors and CryptoAPI.
#include <aclapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvane::cli {
namespace {

// The event ids of corvane-cli's message table (src/app/windows/service_messages.mc).
constexpr DWORD kEventStarted = 1, kEventStopped = 2, kEventFailed = 3, kEventAlert = 4;
// monitor.log is renamed monitor.log.1 (.1 to .2, .2 to .3) when a line would take it past this
// size; CORVANE_SERVICE_LOG_BYTES in the site file sets another.
constexpr std::uintmax_t kLogBytes = 10u << 20;
constexpr int kLogsKept = 3;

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

DWORD current_state(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// %ProgramData%\Corvane\SITE, from the shell's known folder (a service's environment may lack
// the variable).
std::wstring corvane_data_folder() {
    std::wstring base = L"C:\\ProgramData";
    wchar_t* path = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path)
        base = path;
    CoTaskMemFree(path);
    return base + L"\\Corvane";
}
std::wstring state_folder(const std::string& site) {
    return corvane_data_folder() + L"\\" + widen(site);
}

// The site file's text: UTF-8 (with or without a byte order mark) or UTF-16 with one.
SiteConfig read_site_file(const std::string& config_file, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw BadValue("--config " + config_file + ": cannot be read");
    std::stringstream bytes;
    bytes << in.rdbuf();
    const SiteText text = site_text(bytes.str());
    if (!text.error.empty())
        throw BadValue(config_file + ": " + text.error);
    return parse_site_config(text.text);
}

// The account's SID, S-1-5-80 and the SHA-1 of the service's name in upper case (UTF-16 LE) as
// five little-endian numbers: what Windows derives for NT SERVICE\NAME, known before the account
// can be looked up.
std::wstring service_sid(const std::string& name) {
    std::wstring upper = widen(name);
    for (auto& c : upper)
        c = static_cast<wchar_t>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c);
    BYTE digest[20] = {};
    DWORD size = sizeof digest;
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
              CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
              CryptHashData(hash, reinterpret_cast<const BYTE*>(upper.data()),
                            static_cast<DWORD>(upper.size() * sizeof(wchar_t)), 0) &&
              CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0);
    if (hash)
        CryptDestroyHash(hash);
    if (provider)
        CryptReleaseContext(provider, 0);
    if (!ok)
        return {};
    std::wstring sid = L"S-1-5-80";
    for (int i = 0; i < 5; ++i) {
        const unsigned long part = digest[4 * i] | (digest[4 * i + 1] << 8) | (digest[4 * i + 2] << 16) |
                                   (static_cast<unsigned long>(digest[4 * i + 3]) << 24);
        sid += L"-" + std::to_wstring(part);
    }
    return sid;
}

std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    std::wstring out;
    if (sid && ConvertSidToStringSidW(sid, &text)) {
        out = text;
        LocalFree(text);
    }
    return out;
}

// Who may reach the folder besides SYSTEM, the Administrators and the account, and whether
// another owns it: empty when the folder is as install makes it.
std::string wider_access(const std::wstring& folder, const std::wstring& account_sid) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS)
        return "its security cannot be read (" + win_error_text(rc) + ")";
    const auto allowed = [&](const std::wstring& sid) {
        return sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == account_sid;
    };
    std::string why;
    const std::wstring owner_sid = sid_text(owner);
    if (owner_sid != L"S-1-5-18" && owner_sid != L"S-1-5-32-544")
        why = "it is owned by " + narrow(owner_sid);
    if (!dacl) {
        why += std::string(why.empty() ? "" : ", ") + "everyone may reach it (no access list)";
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE)
                continue;
            const std::wstring sid = sid_text(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
            if (!allowed(sid))
                why += std::string(why.empty() ? "" : ", ") + narrow(sid) + " may reach it";
        }
    }
    LocalFree(sd);
    return why;
}

// %ProgramData%\Corvane\SITE for the account: created with an access list of its own (not
// inherited): full control for SYSTEM, the Administrators and the account, owned by the
// Administrators. An existing folder is kept only when it is already so.
int make_state_folder(const std::wstring& folder, const std::string& name, const std::wstring& account_sid) {
    CreateDirectoryW(corvane_data_folder().c_str(), nullptr);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        const std::string why = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? wider_access(folder, account_sid)
                                                                          : "it is not a folder";
        if (!why.empty()) {
            std::cerr << narrow(folder) << " exists and " << why << ": remove it (or give it only SYSTEM, "
                      << "Administrators and NT SERVICE\\" << name
                      << " and an administrator as owner), then install again" << std::endl;
            return 1;
        }
        return 0;
    }
    const std::wstring sddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + account_sid + L")";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &sa.lpSecurityDescriptor, nullptr))
        return failed("The access list of " + narrow(folder));
    const bool made = CreateDirectoryW(folder.c_str(), &sa);
    const DWORD code = GetLastError();
    LocalFree(sa.lpSecurityDescriptor);
    if (!made)
        return failed("Creating " + narrow(folder), code);
    return 0;
}

std::wstring event_source_key(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + widen(name);
}

// The service's key in the registry: what install remembers for uninstall (the firewall port).
std::wstring parameters_key(const std::string& site) {
    return L"SYSTEM\\CurrentControlSet\\Services\\" + widen(service_name(site)) + L"\\Parameters";
}

bool set_registry(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(h);
    return ok;
}

std::wstring registry_text(const std::wstring& key, const wchar_t* name) {
    wchar_t data[256] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return {};
    return data;
}

// The Event Log source: corvane-cli.exe is its message file (each message is the event's text).
bool register_event_source(const std::string& name) {
    const std::wstring program = program_path();
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    return set_registry(event_source_key(name), L"EventMessageFile", REG_EXPAND_SZ, program.c_str(),
                        static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t))) &&
           set_registry(event_source_key(name), L"TypesSupported", REG_DWORD, &types, sizeof types);
}

// One event of the service's source; nothing when the log cannot be reached.
void report_event(const std::string& name, WORD type, DWORD id, const std::string& text) {
    static std::mutex mutex;
    static HANDLE source = nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!source)
        source = RegisterEventSourceW(nullptr, widen(name).c_str());
    if (!source)
        return;
    const std::wstring wide = widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

// The monitor's output (standard output and error) as the service keeps it: whole lines in
// monitor.log, renamed aside at a size (monitor.log.1, .2, .3), and every alert line of the
// monitor ("[time] target: ... ALERT ...") also as a warning in the Event Log. A service has no
// console. The monitor's threads write through it: one line at a time.
class ServiceLog final : public std::streambuf {
public:
    ServiceLog(std::wstring path, std::uintmax_t limit, std::string name)
        : path_(std::move(path)), limit_(limit), name_(std::move(name)) {
        open();
    }
    // The last line without its newline, and the file flushed: the run ends.
    void finish() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!line_.empty())
            write_line();
        out_.flush();
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::streamsize i = 0; i < n; ++i) {
            line_ += s[i];
            if (s[i] == '\n')
                write_line();
        }
        return n;
    }
    int sync() override {
        const std::lock_guard<std::mutex> lock(mutex_);
        out_.flush();
        return 0;
    }

private:
    void open() {
        out_.open(std::filesystem::path(path_), std::ios::app | std::ios::binary);
        std::error_code ec;
        size_ = std::filesystem::file_size(std::filesystem::path(path_), ec);
        if (ec)
            size_ = 0;
    }
    void rotate() {
        out_.close();
        for (int i = kLogsKept - 1; i >= 0; --i) {
            const std::wstring from = i == 0 ? path_ : path_ + L"." + std::to_wstring(i);
            MoveFileExW(from.c_str(), (path_ + L"." + std::to_wstring(i + 1)).c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        open();
    }
    void write_line() {
        if (size_ > 0 && size_ + line_.size() > limit_)
            rotate();
        out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
        out_.flush();
        size_ += line_.size();
        std::string text = line_;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (!text.empty() && text[0] == '[' && text.find("ALERT") != std::string::npos)
            report_event(name_, EVENTLOG_WARNING_TYPE, kEventAlert, text);
        line_.clear();
    }

    std::mutex mutex_;
    std::wstring path_;
    std::uintmax_t limit_;
    std::string name_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
    std::string line_;
};

// The run under the Service Control Manager.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{};
// The command that the run hands its arguments to ("monitor" or "reflect") and the service's name.
std::string g_command;
std::vector<std::string> g_args;
std::wstring g_log;
std::string g_name;
std::uintmax_t g_log_bytes = kLogBytes;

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

void WINAPI service_main(DWORD, LPWSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerExW(L"", control_handler, nullptr);
    if (!g_status_handle)
        return;
    report(SERVICE_START_PENDING, 0, 10000);
    static ServiceLog log(g_log, g_log_bytes, g_name);
    std::cout.rdbuf(&log);
    std::cerr.rdbuf(&log);
    std::string command = "corvane-cli " + g_command;
    for (const auto& a : g_args)
        command += " " + a;
    std::cerr << command << std::endl;
    report(SERVICE_RUNNING);
    report_event(g_name, EVENTLOG_INFORMATION_TYPE, kEventStarted,
                 g_name + " started: " + command + " (output in " + narrow(g_log) + ")");
    int rc = 1;
    std::string why;
    try {
        rc = registry().at(g_command).run(g_args);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        why = e.what();
        rc = 2;
    }
    std::cout.flush();
    std::cerr.flush();
    log.finish();
    std::fflush(nullptr);
    if (rc == 0)
        report_event(g_name, EVENTLOG_INFORMATION_TYPE, kEventStopped, g_name + " stopped");
    else
        report_event(g_name, EVENTLOG_ERROR_TYPE, kEventFailed,
                     g_name + " failed: " + (g_command == "monitor" ? "the monitor" : "corvane-cli " + g_command) +
                         " ended with exit status " + std::to_string(rc) +
                         (why.empty() ? "" : " (" + why + ")") + "; see " + narrow(g_log));
    report(SERVICE_STOPPED, static_cast<DWORD>(rc));
}

// What the account needs and no more: its own SID in its token, no privilege but traversing
// folders, a restart 10 s after a failure (three times, counted over a day) also when the
// monitor ends with an error of its own. Each that cannot be set is one line.
void limit_and_recover(SC_HANDLE service, const std::string& name) {
    SERVICE_SID_INFO sid_info{SERVICE_SID_TYPE_UNRESTRICTED};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info))
        failed("Warning: the service SID of " + name);
    wchar_t privileges[] = L"SeChangeNotifyPrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required))
        failed("Warning: the privileges of " + name);
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 10000}};
    SERVICE_FAILURE_ACTIONSW recovery{86400, nullptr, nullptr, 3, actions};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &recovery))
        failed("Warning: the recovery actions of " + name);
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error))
        failed("Warning: the recovery on errors of " + name);
}

// What install registers: the service's name (also its account's), its folder, its texts and the
// command line the manager starts (without the program's path, which comes first in quotes).
struct Unit {
    std::string name;
    std::wstring folder;
    std::wstring display;
    std::wstring about;
    std::wstring arguments;
};

// The service, its account's folder, its recovery and its Event Log source; 0 when made.
int install_unit(const Unit& unit) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager.h)
        return failed("Service Control Manager");
    const std::wstring account_sid = service_sid(unit.name);
    if (account_sid.empty())
        return failed("The account SID of " + unit.name);
    if (const int rc = make_state_folder(unit.folder, unit.name, account_sid))
        return rc;
    const std::wstring command = L"\"" + program_path() + L"\" " + unit.arguments;
    const std::wstring account = L"NT SERVICE\\" + widen(unit.name);
    Handle service(CreateServiceW(manager.h, widen(unit.name).c_str(), unit.display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
    if (!service.h)
        return failed("Installing " + unit.name);
    std::wstring about = unit.about;
    SERVICE_DESCRIPTIONW description{about.data()};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
    limit_and_recover(service.h, unit.name);
    if (!register_event_source(unit.name))
        failed("Warning: the Event Log source " + unit.name);
    return 0;
}

std::string installed_text(const std::string& name, const std::wstring& folder, const std::string& start) {
    return "Installed " + name + " as NT SERVICE\\" + name + " (" + narrow(service_sid(name)) + ") in " +
           narrow(folder) + " (starts at boot; now: corvane-cli service " + start + ")";
}

// Stops and removes the service and its Event Log source; `before_delete` runs while it still
// exists (what it remembers is read then).
int uninstall_unit(const std::string& name, const std::function<void()>& before_delete) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h)
        return failed("Service Control Manager");
    Handle service(OpenServiceW(manager.h, widen(name).c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.h)
        return failed(name);
    SERVICE_STATUS status{};
    if (ControlService(service.h, SERVICE_CONTROL_STOP, &status))
        wait_for_state(service.h, SERVICE_STOPPED, 60);
    if (before_delete)
        before_delete();
    if (!DeleteService(service.h))
        return failed("Removing " + name);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(name).c_str());
    return 0;
}

int start_unit(const std::string& name, const std::wstring& log) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h)
        return failed("Service Control Manager");
    Handle service(OpenServiceW(manager.h, widen(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service.h)
        return failed(name);
    if (current_state(service.h) == SERVICE_RUNNING) {
        std::cout << name << " is already running" << std::endl;
        return 0;
    }
    if (!StartServiceW(service.h, 0, nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_SERVICE_ALREADY_RUNNING)
            return failed("Starting " + name, code);
    }
    if (wait_for_state(service.h, SERVICE_RUNNING, 30) != SERVICE_RUNNING) {
        std::cerr << name << " did not reach RUNNING; see " << narrow(log) << " and the Event Log" << std::endl;
        return 1;
    }
    std::cout << "Started " << name << std::endl;
    return 0;
}

int stop_unit(const std::string& name) {
    Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h)
        return failed("Service Control Manager");
    Handle service(OpenServiceW(manager.h, widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service.h)
        return failed(name);
    if (current_state(service.h) == SERVICE_STOPPED) {
        std::cout << name << " is not running" << std::endl;
        return 0;
    }
    SERVICE_STATUS status{};
    if (!ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_NOT_ACTIVE) {
            std::cout << name << " is not running" << std::endl;
            return 0;
        }
        return failed("Stopping " + name, code);
    }
    if (wait_for_state(service.h, SERVICE_STOPPED, 60) != SERVICE_STOPPED) {
        std::cerr << name << " did not stop within 60 s" << std::endl;
        return 1;
    }
    std::cout << "Stopped " << name << std::endl;
    return 0;
}

// The run is in the service's folder, which stands in for the user's: the settings, the CSV log
// and the history go there, as in /var/lib/corvane/SITE of the Linux service. install made it, for
// the account alone: the run never makes one. Its output goes to `log_name` there.
void enter_folder(const std::wstring& folder) {
    SetCurrentDirectoryW(folder.c_str());
    for (const wchar_t* variable : {L"USERPROFILE", L"APPDATA", L"LOCALAPPDATA"})
        SetEnvironmentVariableW(variable, folder.c_str());
}

int dispatch(const std::string& name, const std::wstring& folder, const wchar_t* log_name, const std::string& start) {
    g_name = name;
    g_log = folder + L"\\" + log_name;
    std::wstring wide = widen(name);
    SERVICE_TABLE_ENTRYW table[] = {{wide.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::cerr << "service run is started by the Service Control Manager (corvane-cli service " << start
                      << ")" << std::endl;
        else
            std::cerr << "Service dispatcher: " << win_error_text(code) << std::endl;
        return 2;
    }
    return static_cast<int>(g_status.dwServiceSpecificExitCode);
}

std::wstring reflector_folder() {
    return corvane_data_folder() + L"\\" + widen(kReflectorService);
}

} // namespace

int service_install(const std::string& site, const std::string& config_file, const std::string& firewall_port) {
    std::error_code ec;
    const std::filesystem::path config = std::filesystem::absolute(std::filesystem::u8path(config_file), ec);
    if (ec || !std::filesystem::is_regular_file(config, ec))
        throw BadValue("--config " + config_file + ": no such file");
    read_site_file(config_file, config); // a file that cannot be used fails here, not at boot
    if (!firewall_port.empty() && !windows::valid_port(widen(firewall_port)))
        throw BadValue("--firewall-port takes a TCP port from 1 to 65535, not '" + firewall_port + "'");
    const std::string name = service_name(site);
    const Unit unit{name, state_folder(site), L"Corvane monitor (" + widen(site) + L")",
                    L"Corvane network path monitor for site " + widen(site) + L", with the options of " +
                        config.wstring(),
                    L"service run " + widen(site) + L" --config \"" + config.wstring() + L"\""};
    if (const int rc = install_unit(unit))
        return rc;
    if (!firewall_port.empty()) {
        const std::wstring port = widen(firewall_port);
        if (windows::firewall_rule(true, L"Corvane metrics (" + widen(site) + L")", port, program_path()) != 0)
            return 1;
        set_registry(parameters_key(site), L"FirewallPort", REG_SZ, port.c_str(),
                     static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
    }
    std::cout << installed_text(name, unit.folder, "start " + site) << std::endl;
    return 0;
}

int service_uninstall(const std::string& site) {
    bool firewall = false;
    if (const int rc = uninstall_unit(service_name(site), [&] {
            firewall = !registry_text(parameters_key(site), L"FirewallPort").empty();
        }))
        return rc;
    if (firewall)
        windows::firewall_rule(false, L"Corvane metrics (" + widen(site) + L")", L"", L"");
    std::cout << "Removed " << service_name(site) << " (its folder " << narrow(state_folder(site))
              << " stays, with the CSV log and history)" << std::endl;
    return 0;
}

int service_start(const std::string& site) {
    return start_unit(service_name(site), state_folder(site) + L"\\monitor.log");
}

int service_stop(const std::string& site) {
    return stop_unit(service_name(site));
}

int service_run(const std::string& site, const std::string& config_file) {
    SiteConfig config;
    try {
        config = read_site_file(config_file, std::filesystem::u8path(config_file));
    } catch (const BadValue& e) {
        report_event(service_name(site), EVENTLOG_ERROR_TYPE, kEventFailed, service_name(site) + " failed: " + e.what());
        throw;
    }
    g_command = "monitor";
    g_args = config.monitor_args;
    enter_folder(state_folder(site));
    for (const auto& [key, value] : config.environment)
        _wputenv_s(widen(key).c_str(), widen(value).c_str());
    if (const auto it = config.environment.find("CORVANE_SERVICE_LOG_BYTES"); it != config.environment.end()) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(it->second.c_str(), &end, 10);
        if (end == it->second.c_str() || *end || n < 1024)
            throw BadValue("CORVANE_SERVICE_LOG_BYTES takes a size in bytes of at least 1024, not '" + it->second + "'");
        g_log_bytes = n;
    }
    return dispatch(service_name(site), state_folder(site), L"monitor.log", "start " + site);
}

int reflector_install(const std::optional<std::string>& listen, const std::optional<std::string>& key_file) {
    // The key file by its absolute path (the service starts in its own folder), checked now
    // rather than at boot.
    std::optional<std::string> key;
    if (key_file) {
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::absolute(std::filesystem::u8path(*key_file), ec);
        if (ec || !std::filesystem::is_regular_file(path, ec))
            throw BadValue("--key-file " + *key_file + ": no such file");
        key = narrow(path.wstring());
    }
    const std::string command = reflector_service_command("", listen, key);
    const Unit unit{kReflectorService, reflector_folder(), L"Corvane STAMP reflector",
                    L"Corvane STAMP reflector (RFC 8762): answers the test packets of voice streams",
                    widen(command.substr(command.find(' ') + 1))};
    if (const int rc = install_unit(unit))
        return rc;
    std::cout << installed_text(kReflectorService, unit.folder, "start-reflector") << std::endl;
    return 0;
}

int reflector_uninstall() {
    if (const int rc = uninstall_unit(kReflectorService, nullptr))
        return rc;
    std::cout << "Removed " << kReflectorService << " (its folder " << narrow(reflector_folder())
              << " stays, with reflector.log)" << std::endl;
    return 0;
}

int reflector_start() {
    return start_unit(kReflectorService, reflector_folder() + L"\\reflector.log");
}

int reflector_stop() {
    return stop_unit(kReflectorService);
}

int reflector_run(const std::vector<std::string>& reflect_args) {
    g_command = "reflect";
    g_args = reflect_args;
    enter_folder(reflector_folder());
    return dispatch(kReflectorService, reflector_folder(), L"reflector.log", "start-reflector");
}

} // namespace corvane::cli
