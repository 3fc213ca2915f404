// The echo schedule on a fake clock: a link that answers each request as the case says (a reply
// after a round trip, silence, a refusal), and parties that log what they were told.
#include "core/platform/echo_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace corvane;
using namespace std::chrono_literals;
using Clock = EchoSchedule::Clock;

namespace {

const Clock::time_point T0 = Clock::time_point{} + 1h;

template <class D> double ms_of(D d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ms_since(Clock::time_point t, Clock::time_point from = T0) { return ms_of(t - from); }

// How the network treats requests to one address.
struct Answer {
    enum Kind { reply, silence, refusal } kind = reply;
    std::chrono::microseconds rtt{0};
};

// A party that logs its rounds; leaves once told to.
struct Party final : EchoRounds {
    struct End {
        Clock::time_point at;
        EchoOutcome outcome;
    };
    const Clock::time_point* clock;
    bool leave = false;
    std::vector<Clock::time_point> begun;
    std::vector<End> ends;
    int endings = 0;
    bool called_after_end = false;

    explicit Party(const Clock::time_point* clock) : clock(clock) {}
    bool begin_round() override {
        called_after_end |= endings > 0;
        if (leave)
            return false;
        begun.push_back(*clock);
        return true;
    }
    std::size_t in_flight() const { return begun.size() - ends.size(); }
    void end_round(const EchoOutcome& o) override {
        called_after_end |= endings > 0;
        ends.push_back({*clock, o});
    }
    void ended() override { ++endings; }
};

// The schedule, its link and the clock: runs events in time order.
class Sim final : public EchoLink {
public:
    explicit Sim(EchoSchedule::Options options = {}, Clock::time_point started = T0)
        : schedule(*this, started, options) {}

    void send(EchoId id, const EchoTarget& to) override {
        const int n = sent_to[to.dest]++;
        sends.push_back({now, id, to});
        const Answer a = pattern.count(to.dest) ? pattern.at(to.dest)(n)
                         : answers.count(to.dest) ? answers.at(to.dest)
                                                  : Answer{};
        if (a.kind == Answer::refusal) {
            EchoOutcome o;
            o.unsent = true;
            EXPECT_TRUE(schedule.answer(id, o));
            return;
        }
        schedule.sent(id, now);
        if (a.kind == Answer::reply)
            pending.insert({now + a.rtt, id});
    }
    EchoOutcome timed_out(EchoId id) override {
        timed_out_ids.push_back(id);
        EchoOutcome o;
        o.overloaded = overloaded;
        return o;
    }

    // Runs every wake-up and reply up to `until`, as an engine's thread would.
    void run_until(Clock::time_point until) {
        for (;;) {
            std::optional<Clock::time_point> next = schedule.next_wake();
            if (!pending.empty() && (!next || pending.begin()->first < *next))
                next = pending.begin()->first;
            if (!next || *next > until)
                break;
            now = std::max(now, *next);
            while (!pending.empty() && pending.begin()->first <= now) {
                const auto [at, id] = *pending.begin();
                pending.erase(pending.begin());
                EchoOutcome o;
                o.ms = ms_of(at - sent_at(id));
                schedule.answer(id, o);
            }
            schedule.run_due(now);
            schedule.expire(now);
            most_in_flight = std::max(most_in_flight, schedule.in_flight());
        }
        now = until;
    }

    std::shared_ptr<Party> join(const EchoTarget& to) {
        auto p = std::make_shared<Party>(&now);
        schedule.join(to, p, now);
        return p;
    }

    Clock::time_point sent_at(EchoId id) const {
        for (const auto& s : sends)
            if (s.id == id)
                return s.at;
        ADD_FAILURE() << "no such request";
        return now;
    }
    std::vector<Clock::time_point> sends_to(std::uint32_t dest) const {
        std::vector<Clock::time_point> out;
        for (const auto& s : sends)
            if (s.to.dest == dest)
                out.push_back(s.at);
        return out;
    }

    struct Sent {
        Clock::time_point at;
        EchoId id;
        EchoTarget to;
    };
    Clock::time_point now = T0;
    std::map<std::uint32_t, Answer> answers; // by address; a reply at once when absent
    std::map<std::uint32_t, std::function<Answer(int)>> pattern; // by address, of the n-th request
    std::map<std::uint32_t, int> sent_to;
    std::size_t most_in_flight = 0;
    bool overloaded = false;                  // what timed_out() reports
    std::vector<Sent> sends;
    std::vector<EchoId> timed_out_ids;
    std::set<std::pair<Clock::time_point, EchoId>> pending; // replies to come
    EchoSchedule schedule;
};

EchoTarget target(std::uint32_t dest, std::chrono::milliseconds interval = 200ms,
                  std::chrono::milliseconds timeout = 900ms, std::uint32_t source = 0) {
    return {dest, source, interval, timeout};
}

std::vector<double> gaps_ms(const std::vector<Clock::time_point>& t) {
    std::vector<double> out;
    for (std::size_t i = 1; i < t.size(); ++i)
        out.push_back(ms_since(t[i], t[i - 1]));
    return out;
}

} // namespace

// A periodic echo sends once an interval however its requests end: a late reply, silence until
// the time-out (several requests then in flight) or a refusal changes nothing but the outcome.
TEST(EchoSchedule, RoundsGoOutOnceAnIntervalWhateverTheirAnswer) {
    struct Case {
        const char* name;
        Answer answer;
        bool lost;
        bool unsent;
        std::size_t in_flight; // most requests in flight at once
    };
    const Case cases[] = {
        {"reply after 30 ms", {Answer::reply, 30ms}, false, false, 1},
        {"reply after 450 ms", {Answer::reply, 450ms}, false, false, 3},
        {"reply at once", {Answer::reply, 0us}, false, false, 1},
        {"silence: each ends at its time-out", {Answer::silence, {}}, true, false, 5},
        {"refused: ends at once, unsent", {Answer::refusal, {}}, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({false});
        sim.answers[7] = c.answer;
        auto p = sim.join(target(7));
        sim.run_until(T0 + 10s);
        EXPECT_EQ(p->begun.size(), 51u) << "0 s to 10 s, both ends included";
        EXPECT_EQ(p->begun.front(), T0) << "the first round at once";
        for (double g : gaps_ms(sim.sends_to(7)))
            EXPECT_NEAR(g, 200, 1e-6);
        EXPECT_EQ(sim.most_in_flight, c.in_flight);
        // Every round begun has ended, but for those still in flight at the end.
        EXPECT_LE(p->in_flight(), c.in_flight);
        for (std::size_t k = 0; k < p->ends.size(); ++k) {
            const auto& e = p->ends[k];
            EXPECT_EQ(!e.outcome.ms, c.lost);
            EXPECT_EQ(e.outcome.unsent, c.unsent);
            if (e.outcome.ms) {
                EXPECT_NEAR(*e.outcome.ms, ms_of(c.answer.rtt), 1e-6);
            }
            if (c.answer.kind == Answer::silence) {
                EXPECT_EQ(e.at, p->begun[k] + 900ms);
            }
        }
    }
}

// Loss does not slow a lossy hop's probing: at one loss in five (replies otherwise after 20 ms) a
// hop gets as many requests as a clean one beside it. Rounds still end to their parties in the
// order they began, a reply that overtakes a lost request waiting for that request's time-out, and
// each round ends once.
TEST(EchoSchedule, LossNeitherSlowsTheEchoNorReordersItsRounds) {
    Sim sim({false});
    sim.answers[1] = {Answer::reply, 20ms};
    sim.pattern[2] = [](int n) { return n % 5 == 2 ? Answer{Answer::silence, {}} : Answer{Answer::reply, 20ms}; };
    auto clean = sim.join(target(1));
    auto lossy = sim.join(target(2));
    sim.run_until(T0 + 20s);
    EXPECT_EQ(lossy->begun.size(), clean->begun.size());
    EXPECT_EQ(sim.sends_to(2).size(), sim.sends_to(1).size());
    ASSERT_GE(lossy->ends.size(), 95u);
    // A round ends when its own request has ended and every earlier round has.
    int lost = 0;
    Clock::time_point latest{};
    for (std::size_t k = 0; k < lossy->ends.size(); ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        const bool lost_here = k % 5 == 2;
        const auto& e = lossy->ends[k];
        EXPECT_EQ(!e.outcome.ms, lost_here);
        lost += lost_here;
        latest = std::max(latest, lossy->begun[k] + (lost_here ? 900ms : 20ms));
        EXPECT_EQ(e.at, latest);
    }
    EXPECT_EQ(lost, static_cast<int>((lossy->ends.size() + 2) / 5));
}

// A thread held up for longer than an interval sends the echo once when it wakes, not every round
// it missed, and goes on once an interval from there.
TEST(EchoSchedule, AThreadHeldUpSendsOnceAndGoesOn) {
    Sim sim({false});
    auto p = sim.join(target(1));
    sim.run_until(T0 + 400ms); // rounds at 0, 200 and 400 ms
    sim.now = T0 + 1500ms;     // nothing ran meanwhile
    sim.run_until(T0 + 2s);
    const std::vector<double> expected{0, 200, 400, 1500, 1700, 1900};
    std::vector<double> got;
    for (auto t : sim.sends_to(1))
        got.push_back(ms_since(t));
    EXPECT_EQ(got, expected);
}

// Parties of the same address, source, interval and time-out share every request and take the
// same outcome; a party that joins a running echo takes its next round; any other target has
// requests of its own.
TEST(EchoSchedule, PartiesOfOneTargetShareItsRequests) {
    Sim sim({false});
    sim.answers[1] = {Answer::reply, 5ms};
    auto a = sim.join(target(1));
    sim.run_until(T0 + 1ms); // a's first round is in flight
    auto b = sim.join(target(1));
    auto c = sim.join(target(1, 400ms));            // another interval
    auto d = sim.join(target(1, 200ms, 500ms));     // another time-out
    auto e = sim.join(target(1, 200ms, 900ms, 9));  // another source
    sim.run_until(T0 + 2s);

    // b took its first round with a's second: one request for both.
    ASSERT_GE(a->begun.size(), 8u);
    ASSERT_EQ(b->begun.size(), a->begun.size() - 1);
    for (std::size_t i = 0; i < b->begun.size(); ++i)
        EXPECT_EQ(b->begun[i], a->begun[i + 1]);
    ASSERT_EQ(b->ends.size(), a->ends.size() - 1);
    for (std::size_t i = 0; i < b->ends.size(); ++i) {
        EXPECT_EQ(b->ends[i].at, a->ends[i + 1].at);
        EXPECT_EQ(b->ends[i].outcome.ms, a->ends[i + 1].outcome.ms);
    }
    std::map<EchoTarget, int> requests;
    for (const auto& s : sim.sends)
        ++requests[s.to];
    EXPECT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[target(1)], static_cast<int>(a->begun.size()));
    EXPECT_EQ(requests[target(1, 400ms)], static_cast<int>(c->begun.size()));
    EXPECT_EQ(requests[target(1, 200ms, 500ms)], static_cast<int>(d->begun.size()));
    EXPECT_EQ(requests[target(1, 200ms, 900ms, 9)], static_cast<int>(e->begun.size()));
    EXPECT_EQ(sim.schedule.echoes(), 4u);
}

// A party that leaves is told so once, after the last round it took has ended, and never called
// again; the echo goes when its last party has left, and a party joining afterwards starts a new
// one at once.
TEST(EchoSchedule, PartiesLeaveOnceAndTheLastTakesTheEchoAlong) {
    Sim sim({false});
    sim.answers[3] = {Answer::silence, {}};
    auto a = sim.join(target(3));
    auto b = sim.join(target(3));
    sim.run_until(T0 + 1s);
    a->leave = true;
    // Asked at 1.2 s, it has rounds in flight until 1 s + 900 ms.
    sim.run_until(T0 + 1899ms);
    EXPECT_EQ(a->endings, 0);
    EXPECT_EQ(a->in_flight(), 1u);
    sim.run_until(T0 + 1900ms);
    EXPECT_EQ(a->endings, 1);
    EXPECT_EQ(a->in_flight(), 0u);
    sim.answers[3] = {};
    sim.run_until(T0 + 2s);
    const std::size_t a_rounds = a->begun.size();
    b->leave = true;
    sim.run_until(T0 + 3s);
    EXPECT_EQ(b->endings, 1);
    EXPECT_EQ(b->in_flight(), 0u);
    EXPECT_EQ(sim.schedule.echoes(), 0u);
    EXPECT_FALSE(sim.schedule.next_wake()) << "nothing left to wake for";
    const std::size_t sends = sim.sends.size();
    sim.run_until(T0 + 5s);
    EXPECT_EQ(sim.sends.size(), sends);
    EXPECT_EQ(a->begun.size(), a_rounds);
    EXPECT_FALSE(a->called_after_end);
    EXPECT_FALSE(b->called_after_end);
    EXPECT_EQ(a->ends.size(), a->begun.size());
    EXPECT_EQ(b->ends.size(), b->begun.size());

    auto c = sim.join(target(3));
    sim.run_until(T0 + 5s + 1ms);
    ASSERT_EQ(c->begun.size(), 1u);
    EXPECT_EQ(c->begun[0], T0 + 5s);

    // What is still there when the engine goes is told it left, and so is a party that has left
    // with a round in flight; a late answer then reaches no one.
    sim.answers[5] = {Answer::silence, {}};
    auto d = sim.join(target(4));
    auto e = sim.join(target(5));
    sim.run_until(T0 + 5s + 300ms);
    e->leave = true;
    sim.run_until(T0 + 5s + 500ms);
    ASSERT_EQ(e->endings, 0);
    sim.schedule.leave_all();
    EXPECT_EQ(c->endings, 1);
    EXPECT_EQ(d->endings, 1);
    EXPECT_EQ(e->endings, 1);
    EXPECT_EQ(sim.schedule.echoes(), 0u);
    EXPECT_EQ(sim.schedule.in_flight(), 0u);
    EXPECT_FALSE(sim.schedule.next_wake());
    const std::size_t e_ends = e->ends.size();
    EchoOutcome o;
    o.ms = 1;
    EXPECT_FALSE(sim.schedule.answer(sim.sends.back().id, o));
    EXPECT_EQ(e->ends.size(), e_ends);
    EXPECT_FALSE(e->called_after_end);
}

// A request without an answer ends at its time-out with what the link says of it (here local
// overload); an answer that comes later is no longer taken, and nor is an answer given twice.
TEST(EchoSchedule, ARequestEndsOnceAtItsAnswerOrItsTimeOut) {
    Sim sim({false});
    sim.answers[5] = {Answer::silence, {}};
    sim.overloaded = true;
    auto p = sim.join(target(5, 1000ms, 900ms));
    sim.run_until(T0 + 899ms);
    EXPECT_TRUE(p->ends.empty());
    EXPECT_EQ(sim.schedule.in_flight(), 1u);
    sim.run_until(T0 + 900ms);
    ASSERT_EQ(p->ends.size(), 1u);
    EXPECT_EQ(p->ends[0].at, T0 + 900ms);
    EXPECT_FALSE(p->ends[0].outcome.ms);
    EXPECT_TRUE(p->ends[0].outcome.overloaded);
    ASSERT_EQ(sim.timed_out_ids.size(), 1u);
    EXPECT_EQ(sim.schedule.in_flight(), 0u);
    EchoOutcome late;
    late.ms = 950;
    EXPECT_FALSE(sim.schedule.answer(sim.timed_out_ids[0], late));
    EXPECT_EQ(p->ends.size(), 1u);

    // Answered in time: the time-out that follows is not reported.
    sim.answers[5] = {Answer::reply, 40ms};
    sim.run_until(T0 + 5s + 100ms);
    EXPECT_EQ(sim.timed_out_ids.size(), 1u);
    EXPECT_EQ(p->ends.size(), p->begun.size());
}

// Requests outside the periodic echoes (a channel's echo()): each ends once, by its answer or its
// own time-out, and takes no party's round.
TEST(EchoSchedule, OneOffRequestsEndOnceByAnswerOrTimeOut) {
    Sim sim({false});
    sim.answers[1] = {Answer::reply, 12ms};
    sim.answers[2] = {Answer::silence, {}};
    sim.answers[3] = {Answer::refusal, {}};
    std::map<std::uint32_t, std::vector<std::pair<Clock::time_point, EchoOutcome>>> done;
    for (std::uint32_t dest : {1u, 2u, 3u})
        sim.schedule.request(target(dest, 0ms, 300ms),
                             [&, dest](const EchoOutcome& o) { done[dest].push_back({sim.now, o}); }, sim.now);
    sim.run_until(T0 + 2s);
    ASSERT_EQ(done[1].size(), 1u);
    EXPECT_EQ(done[1][0].second.ms, 12.0);
    ASSERT_EQ(done[2].size(), 1u);
    EXPECT_EQ(done[2][0].first, T0 + 300ms);
    EXPECT_FALSE(done[2][0].second.ms);
    ASSERT_EQ(done[3].size(), 1u);
    EXPECT_TRUE(done[3][0].second.unsent);
    EXPECT_EQ(sim.sends.size(), 3u);
    EXPECT_EQ(sim.schedule.in_flight(), 0u);
    EXPECT_FALSE(sim.schedule.next_wake());
}

// Echoes of one interval started at spread-out times are drawn to the schedule's instant for that
// interval within twenty rounds, no round ever going out more than its slack (5 % of the interval,
// at most 50 ms) earlier than one interval after the last, and then exactly once an interval;
// past 1,024 echoes an interval has two instants, past 2,048 four.
TEST(EchoSchedule, EchoesOfOneIntervalAreDrawnToSharedInstants) {
    struct Case {
        int echoes;
        std::chrono::milliseconds interval;
        std::chrono::microseconds rtt;
        std::size_t instants;
        double slack_ms;
    };
    const Case cases[] = {
        {12, 400ms, 0us, 1, 20},
        {12, 400ms, 300ms, 1, 20}, // the reply time plays no part
        {30, 1000ms, 0us, 1, 50}, // the slack is 50 ms at most
        {1500, 1000ms, 0us, 2, 50},
        {2500, 1000ms, 0us, 4, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.echoes) + " echoes at " + std::to_string(c.interval.count()) + " ms");
        Sim sim({true});
        std::vector<std::shared_ptr<Party>> parties;
        for (int i = 0; i < c.echoes; ++i) {
            sim.run_until(T0 + c.interval * i / c.echoes + 1ms);
            sim.answers[100 + i] = {Answer::reply, c.rtt};
            parties.push_back(sim.join(target(100 + i, c.interval)));
        }
        const auto watched = T0 + 22 * c.interval;
        sim.run_until(watched + 3 * c.interval);
        std::set<Clock::time_point> instants;
        for (const auto& p : parties) {
            for (double g : gaps_ms(p->begun)) {
                ASSERT_GE(g, ms_of(c.interval) - c.slack_ms - 1e-6);
                ASSERT_LE(g, ms_of(c.interval) + 1e-6);
            }
            for (auto t : p->begun)
                if (t >= watched && t < watched + c.interval)
                    instants.insert(t);
        }
        EXPECT_EQ(instants.size(), c.instants);
        // Once there, exactly one round an interval.
        for (const auto& p : parties)
            for (double g : gaps_ms({p->begun.end() - 4, p->begun.end()}))
                EXPECT_NEAR(g, ms_of(c.interval), 1e-6);
    }
}
