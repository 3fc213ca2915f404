// ICMP echo on Windows through the ICMP helper (iphlpapi): one IcmpCreateFile handle per channel,
// each echo an IcmpSendEcho2Ex from the channel's source address. No privilege is needed.
#include "core/platform/icmp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: these use its types.
#include <iphlpapi.h>
#include <icmpapi.h>

#include <vector>

namespace corvane {
namespace {

constexpr DWORD kPayload = 32; // as ping.exe sends

// IcmpSendEcho2Ex is in iphlpapi (Vista and later) but not in every icmpapi.h: taken by name.
using SendEcho2Ex = DWORD(WINAPI*)(HANDLE, HANDLE, FARPROC, PVOID, IPAddr, IPAddr, LPVOID, WORD,
                                   PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);

SendEcho2Ex send_echo2_ex() {
    static const SendEcho2Ex fn = [] {
        const HMODULE lib = LoadLibraryW(L"iphlpapi.dll");
        return lib ? reinterpret_cast<SendEcho2Ex>(reinterpret_cast<void*>(GetProcAddress(lib, "IcmpSendEcho2Ex")))
                   : nullptr;
    }();
    return fn;
}

std::optional<IPAddr> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (InetPtonA(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return a.S_un.S_addr;
}

class HelperEcho final : public IcmpEcho {
public:
    explicit HelperEcho(const std::optional<std::string>& source) {
        if (source) {
            const auto s = parse_ipv4(*source);
            if (!s)
                return; // an address that is not one: every echo is lost
            source_ = *s;
        }
        handle_ = IcmpCreateFile();
    }
    ~HelperEcho() override {
        if (handle_ != INVALID_HANDLE_VALUE)
            IcmpCloseHandle(handle_);
    }

    std::optional<double> echo(const std::string& ip, int timeout_ms) override {
        const auto dest = parse_ipv4(ip);
        if (handle_ == INVALID_HANDLE_VALUE || !dest)
            return std::nullopt;
        char data[kPayload];
        for (DWORD i = 0; i < kPayload; ++i)
            data[i] = static_cast<char>('a' + i % 23);
        // Room for one reply with its data and an error report quoting our request.
        std::vector<unsigned char> reply(sizeof(ICMP_ECHO_REPLY) + kPayload + 8 + 64);
        const DWORD n = send_echo2_ex()(handle_, nullptr, nullptr, nullptr, source_, *dest, data,
                                        static_cast<WORD>(kPayload), nullptr, reply.data(),
                                        static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout_ms));
        if (n == 0)
            return std::nullopt;
        const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
        // Time exceeded, unreachable and the like come back as other statuses, from a router.
        if (r->Status != IP_SUCCESS || r->Address != *dest)
            return std::nullopt;
        return static_cast<double>(r->RoundTripTime);
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    IPAddr source_ = INADDR_ANY;
};

class HelperEngine final : public IcmpEngine {
public:
    const char* path() const override { return "IcmpSendEcho2Ex"; }
    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) override {
        return std::make_unique<HelperEcho>(source);
    }
};

} // namespace

IcmpOpenResult open_icmp_engine(int /*receive_buffer*/) {
    if (!send_echo2_ex())
        return {nullptr, "iphlpapi.dll has no IcmpSendEcho2Ex"};
    // The ICMP helper needs no rights; a handle that cannot be made means the service is missing.
    const HANDLE probe = IcmpCreateFile();
    if (probe == INVALID_HANDLE_VALUE)
        return {nullptr, "IcmpCreateFile failed with error " + std::to_string(GetLastError())};
    IcmpCloseHandle(probe);
    return {std::make_shared<HelperEngine>(), {}};
}

} // namespace corvane
