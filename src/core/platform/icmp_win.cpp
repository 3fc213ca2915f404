// ICMP echo on Windows through the ICMP helper (iphlpapi). No privilege is needed.
//
// A channel (open) has an IcmpCreateFile handle of its own and waits for each IcmpSendEcho2Ex.
//
// Periodic echoes (join_rounds) are run by one thread for the whole engine: it sends every due
// request with IcmpSendEcho2Ex asynchronously, its answer delivered as an APC to that thread while
// it waits alertably. When rounds are due, which parties share them and when a request's time is up
// is the echo schedule's (echo_schedule.h); this file only sends, receives and keeps the time.
//
// IPv6 goes through Icmp6SendEcho2 on a handle of Icmp6CreateFile, the same way (the periodic
// echoes asynchronously on the same thread, Icmp6ParseReplies reading each answer). The schedule
// keys a request by 32-bit numbers: an IPv6 echo is marked by a source of 255.255.255.255, which
// no IPv4 echo is sent from, and numbered by its addresses. A source of the other family than the
// target's does not apply to it: such echoes go from the address the system chooses.
//
// The thread keeps its state alive itself, so that the engine may be dropped on that very thread
// (by a party that held the engine's last reference and that the thread releases).
#include "core/platform/echo_schedule.h"
#include "core/platform/icmp.h"
#include "core/platform/mutex.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: these use its types.
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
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

// The IPv6 reply as the Windows SDK lays it out (Icmp6EchoReply, its address packed), which
// not every icmpapi.h declares.
#pragma pack(push, 1)
struct Ipv6AddressEx {
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    USHORT sin6_addr[8];
    ULONG sin6_scope_id;
};
#pragma pack(pop)
struct Icmp6EchoReply {
    Ipv6AddressEx Address;
    ULONG Status;
    unsigned int RoundTripTime;
};

// Icmp6SendEcho2 likewise, as some headers declare its APC routine with a type of their own.
using Send6Echo2 = DWORD(WINAPI*)(HANDLE, HANDLE, FARPROC, PVOID, sockaddr_in6*, sockaddr_in6*, LPVOID, WORD,
                                  PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);

Send6Echo2 send6_echo2() {
    static const Send6Echo2 fn = [] {
        const HMODULE lib = LoadLibraryW(L"iphlpapi.dll");
        return lib ? reinterpret_cast<Send6Echo2>(reinterpret_cast<void*>(GetProcAddress(lib, "Icmp6SendEcho2")))
                   : nullptr;
    }();
    return fn;
}

std::optional<sockaddr_in6> parse_ipv6(const std::string& text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (InetPtonA(AF_INET6, text.c_str(), &a.sin6_addr) != 1)
        return std::nullopt;
    return a;
}

bool same_address(const sockaddr_in6& a, const sockaddr_in6& b) {
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

std::optional<IPAddr> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (InetPtonA(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return a.S_un.S_addr;
}

void fill_payload(char* data) {
    for (DWORD i = 0; i < kPayload; ++i)
        data[i] = static_cast<char>('a' + i % 23);
}

// Room for one reply with its data, an error report quoting our request, and (asynchronous
// requests) the I/O status the system keeps in the same buffer; for either family.
constexpr std::size_t kReplyRoom4 = sizeof(ICMP_ECHO_REPLY) + kPayload + 8 + 64 + 2 * sizeof(void*) + 16;
constexpr std::size_t kReplyRoom6 = sizeof(Icmp6EchoReply) + kPayload + 8 + 64 + 2 * sizeof(void*) + 16;
constexpr std::size_t kReplyRoom = kReplyRoom4 > kReplyRoom6 ? kReplyRoom4 : kReplyRoom6;

// The statuses that say the request never left for want of a route or a link.
bool unreachable(DWORD status) {
    return status == IP_DEST_NET_UNREACHABLE || status == IP_DEST_HOST_UNREACHABLE ||
           status == IP_DEST_PROT_UNREACHABLE || status == IP_DEST_PORT_UNREACHABLE;
}

// What a request that failed outright (no reply at all, `error` the system's reason) came to.
EchoOutcome failed(DWORD error) {
    EchoOutcome o;
    o.unsent = unreachable(error) || error == ERROR_NETWORK_UNREACHABLE || error == ERROR_HOST_UNREACHABLE;
    return o;
}

// What the first reply in `reply` came to, for a request to `dest`.
EchoOutcome outcome_of(const ICMP_ECHO_REPLY& r, IPAddr dest) {
    EchoOutcome o;
    // Time exceeded, unreachable and the like come back as other statuses, from a router.
    if (r.Status == IP_SUCCESS && r.Address == dest)
        o.ms = static_cast<double>(r.RoundTripTime);
    else
        o.unsent = unreachable(r.Status);
    return o;
}

// What the first IPv6 reply in `reply` came to, for a request to `dest`.
EchoOutcome outcome_of6(const Icmp6EchoReply& r, const sockaddr_in6& dest) {
    EchoOutcome o;
    if (r.Status == IP_SUCCESS && std::memcmp(r.Address.sin6_addr, &dest.sin6_addr, 16) == 0)
        o.ms = static_cast<double>(r.RoundTripTime);
    else
        o.unsent = unreachable(r.Status);
    return o;
}

class HelperEcho final : public IcmpEcho {
public:
    explicit HelperEcho(const std::optional<std::string>& source) {
        source6_.sin6_family = AF_INET6;
        if (source) {
            const auto s = parse_ipv4(*source);
            const auto s6 = parse_ipv6(*source);
            if (!s && !s6)
                return; // an address that is not one: every echo is lost
            if (s)
                source_ = *s;
            if (s6)
                source6_ = *s6;
        }
        handle_ = IcmpCreateFile();
        handle6_ = Icmp6CreateFile();
    }
    ~HelperEcho() override {
        if (handle_ != INVALID_HANDLE_VALUE)
            IcmpCloseHandle(handle_);
        if (handle6_ != INVALID_HANDLE_VALUE)
            IcmpCloseHandle(handle6_);
    }

    std::optional<double> echo(const std::string& ip, int timeout_ms) override {
        last_ = {};
        if (auto dest6 = parse_ipv6(ip))
            return echo6(*dest6, timeout_ms);
        const auto dest = parse_ipv4(ip);
        if (handle_ == INVALID_HANDLE_VALUE || !dest)
            return std::nullopt;
        char data[kPayload];
        fill_payload(data);
        std::vector<unsigned char> reply(kReplyRoom);
        const DWORD n = send_echo2_ex()(handle_, nullptr, nullptr, nullptr, source_, *dest, data,
                                        static_cast<WORD>(kPayload), nullptr, reply.data(),
                                        static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout_ms));
        if (n == 0)
            last_ = failed(GetLastError());
        else
            last_ = outcome_of(*reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data()), *dest);
        return last_.ms;
    }
    bool last_unsent() const override { return last_.unsent; }

private:
    std::optional<double> echo6(sockaddr_in6 dest, int timeout_ms) {
        if (handle6_ == INVALID_HANDLE_VALUE || !send6_echo2()) {
            last_ = failed(ERROR_NETWORK_UNREACHABLE);
            return std::nullopt;
        }
        char data[kPayload];
        fill_payload(data);
        std::vector<unsigned char> reply(kReplyRoom);
        sockaddr_in6 source = source6_;
        const DWORD n = send6_echo2()(handle6_, nullptr, nullptr, nullptr, &source, &dest, data,
                                      static_cast<WORD>(kPayload), nullptr, reply.data(),
                                      static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout_ms));
        if (n == 0 || Icmp6ParseReplies(reply.data(), static_cast<DWORD>(reply.size())) == 0)
            last_ = failed(GetLastError());
        else
            last_ = outcome_of6(*reinterpret_cast<const Icmp6EchoReply*>(reply.data()), dest);
        return last_.ms;
    }

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE handle6_ = INVALID_HANDLE_VALUE;
    IPAddr source_ = INADDR_ANY;
    sockaddr_in6 source6_{}; // the unspecified address: the system chooses
    EchoOutcome last_;
};

// The source an IPv6 echo is keyed by in the schedule.
constexpr IPAddr kIpv6Echo = 0xffffffffU;

using Clock = std::chrono::steady_clock;

class RoundLoop;

// One request in flight: its reply buffer must live until the system has answered it.
struct Request {
    RoundLoop* loop = nullptr;
    EchoId id = 0;
    IPAddr dest = 0;
    bool v6 = false;
    sockaddr_in6 dest6{}, source6{};
    char data[kPayload];
    alignas(8) unsigned char reply[kReplyRoom];
};

// The engine's thread for periodic echoes and all it owns.
class RoundLoop final : private EchoLink {
public:
    RoundLoop() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~RoundLoop() {
        if (wake_)
            CloseHandle(wake_);
    }

    bool usable() const { return wake_ != nullptr; }

    // `v6`: the addresses of an IPv6 echo, whose key the thread completes.
    void join(const EchoTarget& key, std::shared_ptr<EchoRounds> party,
              std::optional<std::pair<sockaddr_in6, sockaddr_in6>> v6 = std::nullopt) {
        {
            MutexLock g(inbox_mutex_);
            joins_.push_back({key, std::move(party), v6});
        }
        SetEvent(wake_);
    }

    // Asks the thread to end; it tells every party still there that it left. Takes no lock, so
    // that it may be called from a party's release on the thread itself.
    void stop() {
        stop_ = true;
        SetEvent(wake_);
    }

    void run() {
        handle_ = IcmpCreateFile();
        handle6_ = Icmp6CreateFile();
        while (!stop_) {
            take_inbox();
            schedule_.run_due(Clock::now());
            WaitForSingleObjectEx(wake_, wait_ms(), TRUE);
            finish();
            schedule_.expire(Clock::now());
        }
        // Every request must be answered before its buffer goes; each ends by its time-out.
        const auto limit =
            Clock::now() + std::chrono::milliseconds(longest_timeout_) + std::chrono::seconds(2);
        while (in_flight_ > 0 && Clock::now() < limit)
            SleepEx(50, TRUE);
        done_.clear();
        // A request the system never answered keeps its buffer and the handle it was sent on.
        if (in_flight_ == 0 && handle_ != INVALID_HANDLE_VALUE)
            IcmpCloseHandle(handle_);
        if (in_flight_ == 0 && handle6_ != INVALID_HANDLE_VALUE)
            IcmpCloseHandle(handle6_);
        take_inbox();
        schedule_.leave_all();
    }

private:
    // The APC of an answered request, run on this thread while it waits alertably.
    static void NTAPI answered(void* context, void* /*io_status*/, ULONG /*reserved*/) {
        auto* r = static_cast<Request*>(context);
        r->loop->done_.emplace_back(r);
        --r->loop->in_flight_;
    }

    void take_inbox() {
        std::vector<Join> joins;
        {
            MutexLock g(inbox_mutex_);
            joins.swap(joins_);
        }
        const auto now = Clock::now();
        for (Join& j : joins) {
            if (j.v6) {
                // Numbered by destination and source, once each.
                std::string both(reinterpret_cast<const char*>(&j.v6->first.sin6_addr), 16);
                both.append(reinterpret_cast<const char*>(&j.v6->second.sin6_addr), 16);
                const auto [it, added] = numbers6_.try_emplace(both, static_cast<IPAddr>(addresses6_.size()));
                if (added)
                    addresses6_.push_back(*j.v6);
                j.key.dest = it->second;
                j.key.source = kIpv6Echo;
            }
            schedule_.join(j.key, std::move(j.party), now);
        }
    }

    // One request of the schedule, sent at once; its answer comes as an APC.
    void send(EchoId id, const EchoTarget& to) override {
        auto r = std::make_unique<Request>();
        r->loop = this;
        r->id = id;
        r->dest = to.dest;
        r->v6 = to.source == kIpv6Echo;
        if (r->v6 && to.dest < addresses6_.size()) {
            r->dest6 = addresses6_[to.dest].first;
            r->source6 = addresses6_[to.dest].second;
        }
        fill_payload(r->data);
        const auto timeout_ms = static_cast<DWORD>(to.timeout.count());
        longest_timeout_ = std::max(longest_timeout_, timeout_ms);
        const auto apc = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&RoundLoop::answered));
        schedule_.sent(id, Clock::now());
        const HANDLE handle = r->v6 ? handle6_ : handle_;
        DWORD n = 0;
        if (handle != INVALID_HANDLE_VALUE && r->v6 && send6_echo2())
            n = send6_echo2()(handle, nullptr, apc, r.get(), &r->source6, &r->dest6, r->data,
                              static_cast<WORD>(kPayload), nullptr, r->reply, static_cast<DWORD>(sizeof r->reply),
                              timeout_ms);
        else if (handle != INVALID_HANDLE_VALUE && !r->v6)
            n = send_echo2_ex()(handle, nullptr, apc, r.get(), to.source, to.dest, r->data,
                                static_cast<WORD>(kPayload), nullptr, r->reply, static_cast<DWORD>(sizeof r->reply),
                                timeout_ms);
        const DWORD error = n == 0 ? GetLastError() : ERROR_SUCCESS;
        if (n == 0 && error == ERROR_IO_PENDING) {
            ++in_flight_;
            r.release(); // owned by the system until its APC
            return;
        }
        // Answered at once, or refused.
        schedule_.answer(id, n == 0 ? failed(handle == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : error)
                                    : reply_outcome(*r));
    }

    EchoOutcome reply_outcome(Request& r) const {
        if (r.v6) {
            if (Icmp6ParseReplies(r.reply, static_cast<DWORD>(sizeof r.reply)) == 0)
                return failed(GetLastError());
            return outcome_of6(*reinterpret_cast<const Icmp6EchoReply*>(r.reply), r.dest6);
        }
        const DWORD n = IcmpParseReplies(r.reply, static_cast<DWORD>(sizeof r.reply));
        if (n == 0)
            return failed(GetLastError());
        return outcome_of(*reinterpret_cast<const ICMP_ECHO_REPLY*>(r.reply), r.dest);
    }

    // Ends the requests answered during the last wait (those that timed out meanwhile are over).
    void finish() {
        std::vector<std::unique_ptr<Request>> done;
        done.swap(done_);
        for (auto& r : done)
            schedule_.answer(r->id, reply_outcome(*r));
    }

    // Milliseconds until the next echo is due or times out; INFINITE when nothing waits.
    DWORD wait_ms() {
        const auto next = schedule_.next_wake();
        if (!next)
            return INFINITE;
        const auto left = *next - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        return static_cast<DWORD>(std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60 * 60 * 1000));
    }

    struct Join {
        EchoTarget key;
        std::shared_ptr<EchoRounds> party;
        std::optional<std::pair<sockaddr_in6, sockaddr_in6>> v6; // destination, source
    };

    const HANDLE wake_;
    std::atomic<bool> stop_{false};
    Mutex inbox_mutex_;
    std::vector<Join> joins_ GUARDED_BY(inbox_mutex_);

    // Thread-owned.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE handle6_ = INVALID_HANDLE_VALUE;
    // IPv6 echoes by number: their destination and source, and the numbers by both addresses.
    std::vector<std::pair<sockaddr_in6, sockaddr_in6>> addresses6_;
    std::map<std::string, IPAddr> numbers6_;
    // Echoes of one interval are not drawn to shared instants: the ICMP helper takes one call per
    // request, so a batch would save little here.
    EchoSchedule schedule_{*this, Clock::now(), {false}};
    std::vector<std::unique_ptr<Request>> done_; // answered, filled by the APC
    std::size_t in_flight_ = 0;
    DWORD longest_timeout_ = 0;
};

class HelperEngine final : public IcmpEngine {
public:
    ~HelperEngine() override {
        if (!loop_)
            return;
        loop_->stop();
        // The last reference may be dropped by the loop's own thread, which then ends by itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    const char* path() const override { return "IcmpSendEcho2Ex"; } // and Icmp6SendEcho2 for IPv6
    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) override {
        return std::make_unique<HelperEcho>(source);
    }

    bool join_rounds(const std::optional<std::string>& source, const std::string& ip, double interval,
                     int timeout_ms, std::shared_ptr<EchoRounds> rounds) override {
        const auto dest6 = parse_ipv6(ip);
        const auto dest = dest6 ? std::optional<IPAddr>(0) : parse_ipv4(ip);
        std::optional<IPAddr> from = INADDR_ANY;
        sockaddr_in6 from6{};
        from6.sin6_family = AF_INET6;
        if (source) {
            // A source of the other family does not apply; one that is no address at all: the
            // caller's channel loses every echo.
            const auto s4 = parse_ipv4(*source);
            const auto s6 = parse_ipv6(*source);
            if (!s4 && !s6)
                from.reset();
            else if (!dest6 && s4)
                from = *s4;
            else if (dest6 && s6)
                from6 = *s6;
        }
        if (!rounds || !dest || !from)
            return false;
        const EchoTarget key{*dest, *from,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(std::max(0.0, interval))),
                             std::chrono::milliseconds(std::max(1, timeout_ms))};
        MutexLock g(mutex_);
        if (!loop_) {
            auto loop = std::make_shared<RoundLoop>();
            if (!loop->usable())
                return false;
            try {
                // The thread holds the loop until it returns.
                thread_ = std::thread([loop] { loop->run(); });
            } catch (const std::system_error&) {
                return false;
            }
            loop_ = std::move(loop);
        }
        if (dest6)
            loop_->join(key, std::move(rounds), std::pair{*dest6, from6});
        else
            loop_->join(key, std::move(rounds));
        return true;
    }

private:
    Mutex mutex_;
    std::shared_ptr<RoundLoop> loop_ GUARDED_BY(mutex_); // made on the first join
    std::thread thread_;
};

} // namespace

bool icmp_engine_by_default() { return false; }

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
