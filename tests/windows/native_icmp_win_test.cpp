// The native engine through the ICMP helper (IcmpSendEcho2Ex) against 127.0.0.1: a real reply,
// the source address, a hop monitor's samples, addresses that cannot answer, and the periodic
// echoes that the engine runs itself and shares among parties.
#include "core/platform/icmp.h"
#include "core/probing/hop_monitor.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: these use its types.
#include <iphlpapi.h>
#include <icmpapi.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace corvane {
namespace {

std::shared_ptr<IcmpEngine> engine() {
    IcmpOpenResult r = open_icmp_engine();
    EXPECT_TRUE(r.engine) << r.why_not;
    return r.engine;
}

TEST(NativeIcmpWin, EchoToLoopbackIsAnsweredFromAnyOrTheLoopbackSource) {
    auto e = engine();
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->path(), "IcmpSendEcho2Ex");
    for (const std::optional<std::string>& source : {std::optional<std::string>{}, std::optional<std::string>{"127.0.0.1"}}) {
        const auto ms = e->open(source)->echo("127.0.0.1", 900);
        ASSERT_TRUE(ms.has_value()) << source.value_or("no source");
        EXPECT_GE(*ms, 0.0);
        EXPECT_LT(*ms, 900.0);
    }
    // Not addresses: lost at once, nothing sent.
    EXPECT_FALSE(e->open(std::string("not an address"))->echo("127.0.0.1", 900).has_value());
    EXPECT_FALSE(e->open(std::nullopt)->echo("999.1.1.1", 900).has_value());
}

// Whether this system answers Icmp6SendEcho2 for ::1 itself; the error it gives when not.
DWORD icmp6_error_for_loopback() {
    using Send = DWORD(WINAPI*)(HANDLE, HANDLE, FARPROC, PVOID, sockaddr_in6*, sockaddr_in6*, LPVOID, WORD,
                                PIP_OPTION_INFORMATION, LPVOID, DWORD, DWORD);
    const auto send = reinterpret_cast<Send>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"iphlpapi.dll"), "Icmp6SendEcho2")));
    if (!send)
        return ERROR_PROC_NOT_FOUND;
    const HANDLE h = Icmp6CreateFile();
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    sockaddr_in6 from{}, to{};
    from.sin6_family = to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    char data[32] = {};
    unsigned char reply[512];
    const DWORD n = send(h, nullptr, nullptr, nullptr, &from, &to, data, sizeof data, nullptr, reply, sizeof reply, 900);
    const DWORD error = n == 0 ? GetLastError() : ERROR_SUCCESS;
    IcmpCloseHandle(h);
    return error;
}

TEST(NativeIcmpWin, EchoToIpv6LoopbackThroughIcmp6SendEcho2) {
    const DWORD error = icmp6_error_for_loopback();
    if (error != ERROR_SUCCESS)
        GTEST_SKIP() << "Icmp6SendEcho2 does not answer for ::1 here (error " << error << ")";
    auto e = engine();
    ASSERT_TRUE(e);
    // A channel, from no source and from an IPv4 one (which does not apply to IPv6).
    for (const std::optional<std::string>& source : {std::optional<std::string>{}, std::optional<std::string>{"127.0.0.1"}}) {
        const auto ms = e->open(source)->echo("::1", 900);
        ASSERT_TRUE(ms.has_value()) << source.value_or("no source");
        EXPECT_GE(*ms, 0.0);
        EXPECT_LT(*ms, 900.0);
    }
    // Periodic echoes, asynchronously on the engine's thread.
    struct Count : EchoRounds {
        std::atomic<int> begun{0}, answered{0};
        std::atomic<bool> left{false};
        bool begin_round() override { return ++begun <= 3; }
        void end_round(const EchoOutcome& o) override { answered += o.ms ? 1 : 0; }
        void ended() override { left = true; }
    };
    auto c = std::make_shared<Count>();
    ASSERT_TRUE(e->join_rounds(std::nullopt, "::1", 0.2, 900, c));
    ASSERT_TRUE(test::wait_until([&] { return c->left.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(c->answered.load(), 3);
}

TEST(NativeIcmpWin, MonitorRecordsRoundsWithWholeMillisecondTimes) {
    auto m = HopMonitor::create(HopInfo{1, "127.0.0.1", ""}, 5, 0.2, 900, std::nullopt, system_runner(),
                                platform_dialect(), engine());
    m->sleep = [](double) {};
    m->start();
    ASSERT_TRUE(test::wait_until([&] { return m->recorded.load() >= 3; }, std::chrono::seconds(60)));
    m->running = false;
    ASSERT_TRUE(m->join(std::chrono::seconds(30)));
    EXPECT_EQ(m->recv.load(), m->sent.load());
    for (const ProbeSample& s : m->samples_copy()) {
        ASSERT_TRUE(s.rtt.has_value());
        EXPECT_GE(*s.rtt, 1); // under a millisecond reads as 1
    }
}

using Clock = std::chrono::steady_clock;

// What the engine told the parties, in the order it told them.
struct Event {
    int party;
    bool begin; // else end_round
    std::optional<double> ms;
    bool unsent;
    Clock::time_point at;
};

struct Log {
    std::mutex mutex;
    std::vector<Event> events;
    void add(Event e) {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(e);
    }
    std::vector<Event> copy() {
        std::lock_guard<std::mutex> g(mutex);
        return events;
    }
};

class Party final : public EchoRounds {
public:
    Party(int id, std::shared_ptr<Log> log, std::shared_ptr<IcmpEngine> keep = nullptr)
        : id(id), log_(std::move(log)), keep_(std::move(keep)) {}
    bool begin_round() override {
        if (leave)
            return false;
        log_->add({id, true, std::nullopt, false, Clock::now()});
        return true;
    }
    void end_round(const EchoOutcome& o) override {
        log_->add({id, false, o.ms, o.unsent, Clock::now()});
        ++rounds;
    }
    void ended() override { ++ends; }

    const int id;
    std::atomic<bool> leave{false};
    std::atomic<int> rounds{0};
    std::atomic<int> ends{0};

private:
    const std::shared_ptr<Log> log_;
    const std::shared_ptr<IcmpEngine> keep_; // an engine this party keeps alive, as a monitor does
};

// The log cut where a run of begins follows an end: one request each, as long as one key is used.
struct Round {
    std::set<int> began, ended;
    std::vector<Event> ends;
    Clock::time_point at;
};

std::vector<Round> rounds_of(const std::vector<Event>& events) {
    std::vector<Round> out;
    bool in_ends = true;
    for (const Event& e : events) {
        if (e.begin && in_ends) {
            out.push_back({});
            out.back().at = e.at;
        }
        in_ends = !e.begin;
        if (out.empty())
            continue;
        if (e.begin) {
            out.back().began.insert(e.party);
        } else {
            out.back().ended.insert(e.party);
            out.back().ends.push_back(e);
        }
    }
    return out;
}

TEST(NativeIcmpWin, PartiesOfOneEchoShareEachRoundAndLeaveOrEndWithTheEngine) {
    auto e = engine();
    ASSERT_TRUE(e);
    auto log = std::make_shared<Log>();
    const auto join = [&](const std::shared_ptr<Party>& p) {
        return e->join_rounds(std::nullopt, "127.0.0.1", 0.2, 900, p);
    };
    // Not addresses: no rounds to join.
    EXPECT_FALSE(e->join_rounds(std::nullopt, "999.1.1.1", 0.2, 900, std::make_shared<Party>(9, log)));
    const std::optional<std::string> not_one("not an address");
    EXPECT_FALSE(e->join_rounds(not_one, "127.0.0.1", 0.2, 900, std::make_shared<Party>(9, log)));

    auto p0 = std::make_shared<Party>(0, log), p1 = std::make_shared<Party>(1, log),
         p2 = std::make_shared<Party>(2, log);
    ASSERT_TRUE(join(p0));
    ASSERT_TRUE(test::wait_until([&] { return p0->rounds.load() >= 2; }, std::chrono::seconds(30)));
    // Just after a round of p0: an echo of their own would start now, the shared one is due an
    // interval later.
    ASSERT_TRUE(join(p1));
    ASSERT_TRUE(join(p2));
    ASSERT_TRUE(test::wait_until([&] { return p1->rounds.load() >= 4 && p2->rounds.load() >= 4; },
                                 std::chrono::seconds(30)));
    p1->leave = true;
    ASSERT_TRUE(test::wait_until([&] { return p1->ends.load() == 1; }, std::chrono::seconds(30)));
    const int p0_then = p0->rounds.load();
    ASSERT_TRUE(test::wait_until([&] { return p0->rounds.load() >= p0_then + 3; }, std::chrono::seconds(30)));

    // Dropped while p0 and p2 still take part: they are told they left, and nothing follows.
    const auto drop = Clock::now();
    e.reset();
    EXPECT_LT(Clock::now() - drop, std::chrono::seconds(5));
    EXPECT_EQ(p0->ends.load(), 1);
    EXPECT_EQ(p1->ends.load(), 1);
    EXPECT_EQ(p2->ends.load(), 1);
    const std::size_t logged = log->copy().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<Event> events = log->copy();
    EXPECT_EQ(events.size(), logged);

    const std::vector<Round> rounds = rounds_of(events);
    ASSERT_GE(rounds.size(), 9u);
    int p1_left_at = -1, p1_first = -1;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const Round& r = rounds[i];
        SCOPED_TRACE("round " + std::to_string(i));
        // Every round is p0's, and every party that began it ended it with the same answer: one
        // request answered once.
        EXPECT_TRUE(r.began.count(0));
        if (i + 1 < rounds.size() || r.ended.size() == r.began.size()) {
            EXPECT_EQ(r.began, r.ended);
        }
        for (const Event& end : r.ends) {
            ASSERT_TRUE(end.ms.has_value());
            EXPECT_GE(*end.ms, 0.0);
            EXPECT_LT(*end.ms, 900.0);
            EXPECT_FALSE(end.unsent);
            EXPECT_EQ(end.ms, r.ends.front().ms);
        }
        // p1 and p2 come and go together until p1 leaves; p2 stays.
        if (r.began.count(1) && p1_first < 0)
            p1_first = static_cast<int>(i);
        if (p1_first >= 0 && !r.began.count(1) && p1_left_at < 0)
            p1_left_at = static_cast<int>(i);
        if (p1_first < 0) {
            EXPECT_EQ(r.began, std::set<int>{0});
        }
        if (p1_first >= 0 && p1_left_at < 0) {
            EXPECT_TRUE(r.began.count(2));
        }
        if (p1_left_at >= 0) {
            EXPECT_EQ(r.began, (std::set<int>{0, 2}));
        }
        // The next round one interval after the last began, answered or not; after a round that
        // left late (a busy machine) the next keeps to the interval's grid, so a short gap comes
        // only right after a long one and the two make up two intervals.
        if (i > 0) {
            const auto gap = r.at - rounds[i - 1].at;
            if (gap < std::chrono::milliseconds(190)) {
                ASSERT_GE(i, 2u);
                EXPECT_GE(r.at - rounds[i - 2].at, std::chrono::milliseconds(380));
            }
        }
    }
    EXPECT_EQ(p1_first, 2); // the round after the one it joined behind
    EXPECT_GE(p1_left_at, p1_first + 4);
    EXPECT_GE(static_cast<int>(rounds.size()), p1_left_at + 3);
    EXPECT_EQ(p0->rounds.load() + p1->rounds.load() + p2->rounds.load(),
              static_cast<int>(
                  std::count_if(events.begin(), events.end(), [](const Event& x) { return !x.begin; })));
}

TEST(NativeIcmpWin, EchoesOfAnotherIntervalOrSourceAreTheirOwn) {
    auto e = engine();
    ASSERT_TRUE(e);
    auto log = std::make_shared<Log>();
    auto fast = std::make_shared<Party>(0, log), slow = std::make_shared<Party>(1, log),
         sourced = std::make_shared<Party>(2, log);
    ASSERT_TRUE(e->join_rounds(std::nullopt, "127.0.0.1", 0.2, 900, fast));
    ASSERT_TRUE(e->join_rounds(std::nullopt, "127.0.0.1", 0.6, 900, slow));
    ASSERT_TRUE(test::wait_until([&] { return slow->rounds.load() >= 1; }, std::chrono::seconds(30)));
    // Just after a round of the slow echo, due again in 0.6 s: an echo of its own starts now.
    const auto joined = Clock::now();
    ASSERT_TRUE(e->join_rounds(std::string("127.0.0.1"), "127.0.0.1", 0.6, 900, sourced));
    ASSERT_TRUE(test::wait_until([&] { return slow->rounds.load() >= 3; }, std::chrono::seconds(30)));
    e.reset();
    // Three rounds of 0.6 s take at least 1.2 s: six rounds of 0.2 s or more.
    EXPECT_GE(fast->rounds.load(), slow->rounds.load() + 3);
    const std::vector<Event> events = log->copy();
    const auto first =
        std::find_if(events.begin(), events.end(), [](const Event& x) { return x.party == 2; });
    ASSERT_NE(first, events.end());
    EXPECT_LT(first->at - joined, std::chrono::milliseconds(300));
    for (const auto& p : {fast, slow, sourced})
        EXPECT_EQ(p->ends.load(), 1);
}

TEST(NativeIcmpWin, EngineHeldOnlyByAPartyGoesWhenItsThreadReleasesThatParty) {
    auto log = std::make_shared<Log>();
    std::weak_ptr<IcmpEngine> engine_left;
    std::weak_ptr<Party> party_left;
    {
        auto e = engine();
        ASSERT_TRUE(e);
        auto p = std::make_shared<Party>(0, log, e);
        ASSERT_TRUE(e->join_rounds(std::string("127.0.0.1"), "127.0.0.1", 0.2, 900, p));
        engine_left = e;
        party_left = p;
        ASSERT_TRUE(test::wait_until([&] { return p->rounds.load() >= 2; }, std::chrono::seconds(30)));
        p->leave = true;
    }
    // The engine's thread lets the party go, and with it the engine's last reference.
    ASSERT_TRUE(test::wait_until([&] { return party_left.expired() && engine_left.expired(); },
                                 std::chrono::seconds(30)));
    // The engine's destructor has begun there; a thread that joined itself would end the process
    // within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const Event& ev : log->copy())
        if (!ev.begin) {
            EXPECT_TRUE(ev.ms.has_value());
        }
}

} // namespace
} // namespace corvane
