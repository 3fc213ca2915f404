// ICMP echo on Windows through the ICMP helper (iphlpapi). No privilege is needed.
//
// A channel (open) has an IcmpCreateFile handle of its own and waits for each IcmpSendEcho2Ex.
//
// Periodic echoes (join_rounds) are run by one thread for the whole engine: it sends every due
// request with IcmpSendEcho2Ex asynchronously, its answer delivered as an APC to that thread while
// it waits alertably. When rounds are due, which parties share them and when a request's time is up
// is the echo schedule's (echo_schedule.h); this file only sends, receives and keeps the time.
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
// requests) the I/O status the system keeps in the same buffer.
constexpr std::size_t kReplyRoom = sizeof(ICMP_ECHO_REPLY) + kPayload + 8 + 64 + 2 * sizeof(void*) + 16;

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
        last_ = {};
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
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    IPAddr source_ = INADDR_ANY;
    EchoOutcome last_;
};

using Clock = std::chrono::steady_clock;

class RoundLoop;

// One request in flight: its reply buffer must live until the system has answered it.
struct Request {
    RoundLoop* loop = nullptr;
    EchoId id = 0;
    IPAddr dest = 0;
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

    void join(const EchoTarget& key, std::shared_ptr<EchoRounds> party) {
        {
            MutexLock g(inbox_mutex_);
            joins_.emplace_back(key, std::move(party));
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
        std::vector<std::pair<EchoTarget, std::shared_ptr<EchoRounds>>> joins;
        {
            MutexLock g(inbox_mutex_);
            joins.swap(joins_);
        }
        const auto now = Clock::now();
        for (auto& [key, party] : joins)
            schedule_.join(key, std::move(party), now);
    }

    // One request of the schedule, sent at once; its answer comes as an APC.
    void send(EchoId id, const EchoTarget& to) override {
        auto r = std::make_unique<Request>();
        r->loop = this;
        r->id = id;
        r->dest = to.dest;
        fill_payload(r->data);
        const auto timeout_ms = static_cast<DWORD>(to.timeout.count());
        longest_timeout_ = std::max(longest_timeout_, timeout_ms);
        const auto apc = reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&RoundLoop::answered));
        schedule_.sent(id, Clock::now());
        const DWORD n = handle_ == INVALID_HANDLE_VALUE
                            ? 0
                            : send_echo2_ex()(handle_, nullptr, apc, r.get(), to.source, to.dest, r->data,
                                              static_cast<WORD>(kPayload), nullptr, r->reply,
                                              static_cast<DWORD>(sizeof r->reply), timeout_ms);
        const DWORD error = n == 0 ? GetLastError() : ERROR_SUCCESS;
        if (n == 0 && error == ERROR_IO_PENDING) {
            ++in_flight_;
            r.release(); // owned by the system until its APC
            return;
        }
        // Answered at once, or refused.
        schedule_.answer(id, n == 0 ? failed(handle_ == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : error)
                                    : reply_outcome(*r));
    }

    EchoOutcome reply_outcome(Request& r) const {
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

    const HANDLE wake_;
    std::atomic<bool> stop_{false};
    Mutex inbox_mutex_;
    std::vector<std::pair<EchoTarget, std::shared_ptr<EchoRounds>>> joins_ GUARDED_BY(inbox_mutex_);

    // Thread-owned.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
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

    const char* path() const override { return "IcmpSendEcho2Ex"; }
    std::unique_ptr<IcmpEcho> open(const std::optional<std::string>& source) override {
        return std::make_unique<HelperEcho>(source);
    }

    bool join_rounds(const std::optional<std::string>& source, const std::string& ip, double interval,
                     int timeout_ms, std::shared_ptr<EchoRounds> rounds) override {
        const auto dest = parse_ipv4(ip);
        const auto from = source ? parse_ipv4(*source) : std::optional<IPAddr>(INADDR_ANY);
        // A source that is no address: the caller's channel loses every echo.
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
