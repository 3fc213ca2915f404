// The inbound firewall rule for the metrics port, through the system's netsh advfirewall: used by
// the installers' helper ("Corvane metrics") and by corvane-cli service install --firewall-port
// ("Corvane metrics (SITE)", limited to corvane-cli.exe). Header-only: both programs link it in.
#pragma once

#include <windows.h>

#include <iostream>
#include <string>

namespace corvane::windows {

// A port in 1..65535, written in decimal digits only.
inline bool valid_port(const std::wstring& port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of(L"0123456789") != std::wstring::npos)
        return false;
    const long n = std::wcstol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

// The arguments of netsh for adding (TCP PORT, inbound, allowed; PROGRAM when not empty) or
// deleting the rule named NAME.
inline std::wstring firewall_arguments(bool add, const std::wstring& name, const std::wstring& port,
                                       const std::wstring& program) {
    std::wstring args = L"advfirewall firewall " + std::wstring(add ? L"add" : L"delete") + L" rule name=\"" + name + L"\"";
    if (add) {
        args += L" dir=in action=allow protocol=TCP localport=" + port;
        if (!program.empty())
            args += L" program=\"" + program + L"\"";
        args += L" profile=any enable=yes";
    }
    return args;
}

// Runs netsh (from the system folder) once and waits; its exit code.
inline DWORD run_netsh(const std::wstring& arguments) {
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring exe = std::wstring(system, n) + L"\\netsh.exe";
    std::wstring command = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
        std::cerr << "netsh could not be started (error " << GetLastError() << ")" << std::endl;
        return 1;
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
}

// Adds the rule NAME (after deleting one of that name, so that adding twice leaves one) or
// deletes it; 0 when done, else 1 with a line. Deleting a rule that is not there is no failure.
inline int firewall_rule(bool add, const std::wstring& name, const std::wstring& port, const std::wstring& program) {
    if (add && !valid_port(port)) {
        std::cerr << "the firewall port takes a number from 1 to 65535" << std::endl;
        return 87;
    }
    run_netsh(firewall_arguments(false, name, L"", L""));
    if (!add)
        return 0;
    const DWORD code = run_netsh(firewall_arguments(true, name, port, program));
    if (code != 0) {
        std::cerr << "netsh advfirewall could not add the rule for TCP port " << std::string(port.begin(), port.end())
                  << " (exit " << code << ")" << std::endl;
        return 1;
    }
    return 0;
}

} // namespace corvane::windows
