#include "core/platform/echo_schedule.h"

#include <algorithm>
#include <set>

namespace corvane {
namespace {

// Every wake-up of an engine's thread costs tens of microseconds (more on a busy machine); a batch
// costs little more than one echo. So the periodic echoes of one interval are drawn together: their
// wake-ups fall on one instant an interval (counted from the schedule's start), and an echo due
// later in the interval goes out at that instant, provided that is at most kSlackShare of its
// interval (and kSlackMost) early; otherwise it goes out that much early, and so reaches the
// instant within twenty rounds. No echo ever goes out more than that early, nor late. Once there,
// an echo goes out exactly once an interval. The hops of a target start together and so go out
// together from their first round on.
// A schedule with many echoes has two, four... instants an interval (each set holds the one
// before), so that each instant sends about kMostPerInstant echoes at most: a large batch holds the
// thread (and the replies' reading) for milliseconds.
constexpr double kSlackShare = 0.05;
constexpr auto kSlackMost = std::chrono::milliseconds(50);
constexpr std::size_t kMostPerInstant = 1024;

} // namespace

EchoSchedule::EchoSchedule(EchoLink& link, Clock::time_point started, Options options)
    : link_(link), started_(started), options_(options) {}

void EchoSchedule::join(const EchoTarget& target, std::shared_ptr<EchoRounds> party, Clock::time_point now) {
    EchoTarget to = target;
    // An interval of nothing would be due again at once, for ever.
    to.interval = std::max<std::chrono::nanoseconds>(to.interval, std::chrono::milliseconds(1));
    auto& beat = beats_[to];
    if (!beat) {
        beat = std::make_shared<Beat>();
        beat->to = to;
        due_.push({now, beat});
    }
    beat->parties.push_back(std::move(party));
    beat->roster.reset();
}

EchoId EchoSchedule::open_flight(std::shared_ptr<Beat> beat, std::uint64_t round,
                                 std::function<void(const EchoOutcome&)> done, std::chrono::milliseconds timeout,
                                 Clock::time_point now) {
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(flights_.size());
        flights_.emplace_back();
    }
    if (++generation_ > 0xffffffffu)
        generation_ = 1;
    Flight& f = flights_[slot];
    f.id = generation_ << 32 | slot;
    f.beat = std::move(beat);
    f.round = round;
    f.done = std::move(done);
    f.timeout = timeout;
    f.sent = now;
    ++live_;
    return f.id;
}

EchoSchedule::Flight* EchoSchedule::live(EchoId id) {
    const std::uint32_t slot = echo_slot(id);
    if (id == 0 || slot >= flights_.size() || flights_[slot].id != id)
        return nullptr;
    return &flights_[slot];
}

EchoId EchoSchedule::request(const EchoTarget& to, std::function<void(const EchoOutcome&)> done,
                             Clock::time_point now) {
    const EchoId id = open_flight(nullptr, 0, std::move(done), to.timeout, now);
    link_.send(id, to);
    return id;
}

void EchoSchedule::run_due(Clock::time_point now) {
    sending_.clear();
    while (!due_.empty() && due_.top().at <= now) {
        const Clock::time_point at = due_.top().at;
        std::shared_ptr<Beat> beat = due_.top().what;
        due_.pop();
        auto& parties = beat->parties;
        Roster gone;
        for (auto it = parties.begin(); it != parties.end();) {
            if ((*it)->begin_round()) {
                ++it;
                continue;
            }
            if (beat->rounds.empty()) {
                (*it)->ended();
                gone.push_back(std::move(*it));
            } else {
                beat->leaving.emplace_back(beat->first_round + beat->rounds.size() - 1, std::move(*it));
            }
            it = parties.erase(it);
            beat->roster.reset();
        }
        if (parties.empty()) {
            // Its rounds in flight still end to their parties: the flights hold the beat.
            const auto it = beats_.find(beat->to);
            if (it != beats_.end() && it->second == beat)
                beats_.erase(it);
        } else {
            if (!beat->roster)
                beat->roster = std::make_shared<const Roster>(parties);
            beat->rounds.push_back({beat->roster, std::nullopt});
            const std::uint64_t number = beat->first_round + beat->rounds.size() - 1;
            sending_.push_back(open_flight(beat, number, nullptr, beat->to.timeout, now));
            // The next round one interval after this one was due, answered or not. A thread held up
            // for a whole interval goes on from now rather than sending the rounds it missed at once.
            const auto interval = std::chrono::duration_cast<Clock::duration>(beat->to.interval);
            Clock::time_point next = send_time(*beat, at + interval);
            if (next <= now)
                next = send_time(*beat, now + interval);
            due_.push({next, beat});
        }
        // Released last: a party may hold what owns this schedule.
        gone.clear();
    }
    // Handed over once the queue is settled: the link may answer a request within send().
    for (EchoId id : sending_)
        if (Flight* f = live(id))
            link_.send(id, f->beat ? f->beat->to : EchoTarget{});
    sending_.clear();
}

void EchoSchedule::sent(EchoId id, Clock::time_point at) {
    Flight* f = live(id);
    if (!f)
        return;
    f->sent = at;
    deadlines_.push({at + f->timeout, id});
}

bool EchoSchedule::answer(EchoId id, const EchoOutcome& outcome) {
    Flight* f = live(id);
    if (!f)
        return false;
    end(*f, outcome);
    return true;
}

void EchoSchedule::end(Flight& f, const EchoOutcome& outcome) {
    std::shared_ptr<Beat> beat = std::move(f.beat);
    std::function<void(const EchoOutcome&)> done = std::move(f.done);
    const std::uint64_t round = f.round;
    free_.push_back(echo_slot(f.id));
    f = Flight{};
    --live_;
    if (done) {
        done(outcome);
        return;
    }
    beat->rounds[round - beat->first_round].outcome = outcome;
    deliver(*beat);
}

void EchoSchedule::deliver(Beat& beat) {
    while (!beat.rounds.empty() && beat.rounds.front().outcome) {
        const Round r = std::move(beat.rounds.front());
        beat.rounds.erase(beat.rounds.begin());
        const std::uint64_t number = beat.first_round++;
        for (const auto& p : *r.parties)
            p->end_round(*r.outcome);
        if (beat.leaving.empty())
            continue;
        Roster gone;
        for (auto it = beat.leaving.begin(); it != beat.leaving.end();) {
            if (it->first > number) {
                ++it;
                continue;
            }
            it->second->ended();
            gone.push_back(std::move(it->second));
            it = beat.leaving.erase(it);
        }
    }
}

void EchoSchedule::expire(Clock::time_point now) {
    while (!deadlines_.empty() && deadlines_.top().at <= now) {
        const EchoId id = deadlines_.top().what;
        deadlines_.pop();
        // Ended already (and perhaps the slot taken again since).
        Flight* f = live(id);
        if (!f)
            continue;
        const EchoOutcome o = link_.timed_out(id);
        if ((f = live(id)))
            end(*f, o);
    }
}

std::optional<EchoSchedule::Clock::time_point> EchoSchedule::next_wake() {
    // Time-outs of requests that have ended wake no one.
    while (!deadlines_.empty() && !live(deadlines_.top().what))
        deadlines_.pop();
    std::optional<Clock::time_point> next;
    if (!due_.empty())
        next = due_.top().at;
    if (!deadlines_.empty() && (!next || deadlines_.top().at < *next))
        next = deadlines_.top().at;
    return next;
}

void EchoSchedule::leave_all() {
    // The echoes, and those only requests in flight still hold (their parties all left).
    std::set<std::shared_ptr<Beat>> beats;
    for (auto& [to, beat] : beats_)
        beats.insert(beat);
    for (const Flight& f : flights_)
        if (f.id != 0 && f.beat)
            beats.insert(f.beat);
    Roster left;
    for (const auto& beat : beats) {
        left.insert(left.end(), beat->parties.begin(), beat->parties.end());
        for (auto& [number, p] : beat->leaving)
            left.push_back(std::move(p));
        beat->parties.clear();
        beat->leaving.clear();
    }
    beats.clear();
    beats_.clear();
    due_ = {};
    deadlines_ = {};
    flights_.clear();
    free_.clear();
    live_ = 0;
    for (auto& p : left)
        p->ended();
}

EchoSchedule::Clock::time_point EchoSchedule::send_time(const Beat& beat, Clock::time_point due) const {
    if (!options_.instants)
        return due;
    std::size_t phases = 1;
    while (beats_.size() > phases * kMostPerInstant)
        phases *= 2;
    const auto interval = std::chrono::duration_cast<Clock::duration>(beat.to.interval);
    const auto spacing = interval / static_cast<Clock::rep>(phases);
    if (spacing <= Clock::duration::zero() || due <= started_)
        return due;
    const auto slack = std::min<Clock::duration>(
        kSlackMost, std::chrono::duration_cast<Clock::duration>(interval * kSlackShare));
    const auto past = (due - started_) % spacing;
    return due - std::min(past, slack);
}

} // namespace corvane
