// When the native engine's echoes go out and how their rounds end: the periodic echoes that
// parties share, the rounds due, the instants that draw echoes of one interval together, the
// requests in flight and their time-outs. Pure: time is passed in, the sending is left to an
// EchoLink (a socket, the ICMP helper, a test's fake), and nothing here waits or makes a thread.
//
// A periodic echo is shared by every party with the same target (address, source, interval and
// time-out): a router on the way to ten targets gets one request per interval, not ten, and each
// party takes the same round into its own window.
//
// A periodic echo sends one request every interval whether or not the last one was answered; each
// ends at its own answer or time-out, so several may be in flight, and the rounds of a window are
// those of a span of time however lossy the path. Rounds end to their parties in the order they
// began: an answer that overtakes an earlier request waits for that one to end.
//
// Thread safety: none; one owner (an engine's thread) makes every call. EchoRounds and the done
// callbacks of one-off requests are called from within those calls.
#pragma once

#include "core/platform/icmp.h"

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

namespace corvane {

// What a request goes to. `source` is the link's own (0 where the link sends from one address).
struct EchoTarget {
    std::uint32_t dest = 0;
    std::uint32_t source = 0;
    std::chrono::nanoseconds interval{};
    std::chrono::milliseconds timeout{};
    auto operator<=>(const EchoTarget&) const = default;
};

// A request of the schedule: never the same twice, so a late answer to an ended one is known.
using EchoId = std::uint64_t;
// A small number of its own among the requests in flight at once (counted from 0, used again once
// the request has ended), by which a link may keep what it needs of a request in a plain vector.
inline std::uint32_t echo_slot(EchoId id) { return static_cast<std::uint32_t>(id); }

// What the schedule needs of an engine.
class EchoLink {
public:
    virtual ~EchoLink() = default;
    // Sends request `id`, now or together with the rest of the pass; once it is out the engine
    // calls sent(), and answer() when it ends. It may answer (a refusal) within this call.
    virtual void send(EchoId id, const EchoTarget& to) = 0;
    // Request `id` got no answer within its time-out: what it came to (local overload, say). The
    // engine forgets the request here.
    virtual EchoOutcome timed_out(EchoId id) {
        (void)id;
        return {};
    }
};

class EchoSchedule {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Draw the periodic echoes of one interval to shared instants (fewer wake-ups for a socket
        // of many echoes).
        bool instants = true;
    };

    // `started`: where the instants count from.
    EchoSchedule(EchoLink& link, Clock::time_point started, Options options);
    EchoSchedule(const EchoSchedule&) = delete;
    EchoSchedule& operator=(const EchoSchedule&) = delete;

    // Joins a party to the periodic echo to `to`: a new echo's first round is due at `now`; a party
    // that joins an echo already running takes its next round.
    void join(const EchoTarget& to, std::shared_ptr<EchoRounds> party, Clock::time_point now);
    // One request outside the periodic echoes; `done` gets its outcome when it ends.
    EchoId request(const EchoTarget& to, std::function<void(const EchoOutcome&)> done, Clock::time_point now);

    // Begins the rounds due by `now` (parties that leave are told so) and hands their requests to
    // the link.
    void run_due(Clock::time_point now);
    // Request `id` went out at `at`: its time-out counts from there.
    void sent(EchoId id, Clock::time_point at);
    // Request `id` ended with `outcome`; false when it had ended already.
    bool answer(EchoId id, const EchoOutcome& outcome);
    // Ends the requests whose time-out has passed by `now`.
    void expire(Clock::time_point now);

    // When a round is next due or a request times out; none while nothing waits.
    std::optional<Clock::time_point> next_wake();
    // Every party still there is told it left (rounds in flight are not ended), and every echo
    // and request is dropped.
    void leave_all();

    std::size_t echoes() const { return beats_.size(); }
    std::size_t in_flight() const { return live_; }

private:
    using Roster = std::vector<std::shared_ptr<EchoRounds>>;
    struct Round {
        std::shared_ptr<const Roster> parties;
        std::optional<EchoOutcome> outcome; // once its request has ended
    };
    struct Beat {
        EchoTarget to;
        Roster parties; // those taking its rounds
        // A copy of `parties` since they last changed, shared by the rounds begun meanwhile, so that
        // a round costs no copy of its own.
        std::shared_ptr<const Roster> roster;
        // Not yet ended to their parties, oldest first: a few (the time-out over the interval), so
        // a plain vector, which costs nothing while empty, as most are between rounds.
        std::vector<Round> rounds;
        std::uint64_t first_round = 0; // the number of rounds.front()
        // Parties that left while rounds were in flight, each with the number of the last round
        // begun then: told they left once that round has ended to its parties.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<EchoRounds>>> leaving;
    };
    struct Flight {
        EchoId id = 0; // 0: free
        std::shared_ptr<Beat> beat;
        std::uint64_t round = 0; // its number in the beat
        std::function<void(const EchoOutcome&)> done; // one-off requests
        std::chrono::milliseconds timeout{};
        Clock::time_point sent;
    };
    template <class T> struct Timed {
        Clock::time_point at;
        T what;
        bool operator>(const Timed& o) const { return at > o.at; }
    };
    template <class T> using TimeQueue = std::priority_queue<Timed<T>, std::vector<Timed<T>>, std::greater<>>;

    EchoId open_flight(std::shared_ptr<Beat> beat, std::uint64_t round,
                       std::function<void(const EchoOutcome&)> done, std::chrono::milliseconds timeout,
                       Clock::time_point now);
    Flight* live(EchoId id);
    void end(Flight& f, const EchoOutcome& outcome);
    static void deliver(Beat& beat);
    Clock::time_point send_time(const Beat& beat, Clock::time_point due) const;

    EchoLink& link_;
    const Clock::time_point started_;
    const Options options_;
    std::map<EchoTarget, std::shared_ptr<Beat>> beats_;
    TimeQueue<std::shared_ptr<Beat>> due_;
    TimeQueue<EchoId> deadlines_;
    // Requests in flight by slot (an id's low 32 bits); free slots are used again, so thousands of
    // requests a second cost no allocation each.
    std::vector<Flight> flights_;
    std::vector<std::uint32_t> free_;
    std::uint64_t generation_ = 0;
    std::size_t live_ = 0;
    std::vector<EchoId> sending_; // of the pass in run_due
};

} // namespace corvane
