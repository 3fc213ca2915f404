#include "core/history/sample_history.h"

#include "core/platform/ip_address.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvane {
namespace {

// Reply time codes: 0 none, 1..512 the times 0..511 ms, 513..1023 from 512 ms in 16 ms steps.
int rtt_code(std::int64_t rtt) {
    rtt = std::clamp<std::int64_t>(rtt, 0, SecondSlot::kMaxRtt);
    if (rtt < 512)
        return static_cast<int>(rtt) + 1;
    return 513 + static_cast<int>((rtt - 512 + 8) / 16);
}

std::int64_t rtt_of_code(int code) {
    return code <= 512 ? code - 1 : 512 + std::int64_t(code - 513) * 16;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

} // namespace

std::optional<std::int64_t> SecondSlot::rtt() const {
    const int code = bits_ & 0x3FF;
    if (code == 0)
        return std::nullopt;
    return rtt_of_code(code);
}

std::optional<double> SecondSlot::rtt_ms() const {
    const auto whole = rtt();
    if (!whole)
        return std::nullopt;
    return static_cast<double>(*whole) + (*whole < 512 ? fine_ / double(kFineSteps) : 0.0);
}

void SecondSlot::add(bool ok, std::optional<std::int64_t> rtt, std::optional<double> rtt_exact) {
    const int r = rounds(), k = lost();
    if (r >= kMaxRounds)
        return;
    int code = bits_ & 0x3FF;
    if (ok && rtt) {
        // A running mean over the answered rounds of this second.
        const int answered = r - k;
        if (!rtt_exact && fine_ == 0) {
            if (code == 0 || answered == 0) {
                code = rtt_code(*rtt);
            } else {
                const std::int64_t mean =
                    (rtt_of_code(code) * answered + *rtt + answered / 2) / (answered + 1);
                code = rtt_code(mean);
            }
        } else {
            // In 1/256 ms: the whole milliseconds are the mean's floor, the byte its fraction.
            const std::int64_t time =
                rtt_exact ? std::llround(std::max(0.0, *rtt_exact) * kFineSteps) : *rtt * kFineSteps;
            std::int64_t mean = time;
            if (code != 0 && answered > 0) {
                const std::int64_t was = rtt_of_code(code) * kFineSteps + fine_;
                mean = (was * answered + time + answered / 2) / (answered + 1);
            }
            code = rtt_code(mean / kFineSteps);
            fine_ = mean < 512 * kFineSteps ? static_cast<std::uint8_t>(mean % kFineSteps) : 0;
        }
    }
    bits_ = static_cast<std::uint16_t>(((r + 1) << 13) | ((k + (ok ? 0 : 1)) << 10) | code);
}

std::optional<std::int64_t> MinuteSlot::rtt() const {
    const int code = static_cast<int>(bits_ & 0x3FF);
    if (code == 0)
        return std::nullopt;
    return rtt_of_code(code);
}

void MinuteSlot::add(int r, int k, std::optional<std::int64_t> rtt) {
    const int before = rounds(), lost_before = lost();
    r = std::min(r, kMaxRounds - before);
    k = std::min(k, r);
    if (r <= 0)
        return;
    int code = static_cast<int>(bits_ & 0x3FF);
    const int answered = before - lost_before, answering = r - k;
    if (rtt && answering > 0) {
        // The mean over the answered rounds, each addition weighing as many as it answered.
        if (code == 0 || answered == 0)
            code = rtt_code(*rtt);
        else
            code = rtt_code((rtt_of_code(code) * answered + *rtt * answering + (answered + answering) / 2) /
                            (answered + answering));
    }
    bits_ = (static_cast<std::uint32_t>(before + r) << 19) | (static_cast<std::uint32_t>(lost_before + k) << 10) |
            static_cast<std::uint32_t>(code);
}

SecondSlot MinuteSlot::second(int k) const {
    const std::int64_t r = rounds(), l = lost();
    if (r == 0)
        return {};
    // Rounds and losses in even shares, the losses among the rounds: both counted up to a second.
    const auto rounds_upto = [&](std::int64_t seconds) { return r * seconds / 60; };
    const auto lost_upto = [&](std::int64_t seconds) { return l * rounds_upto(seconds) / r; };
    const std::int64_t rk = rounds_upto(k + 1) - rounds_upto(k);
    const std::int64_t lk = lost_upto(k + 1) - lost_upto(k);
    const std::uint32_t code = rk > lk ? (bits_ & 0x3FF) : 0;
    return SecondSlot(static_cast<std::uint16_t>((rk << 13) | (lk << 10) | code));
}

std::int64_t epoch_second(WallTime t) {
    return floor_div(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(),
                     1000);
}

namespace {
// A wall clock further than this from the line has stepped.
constexpr std::int64_t kStepMs = 2000;
} // namespace

std::int64_t SampleTimeLine::place(WallTime at) {
    const std::int64_t wall_ms = epoch_ms(at);
    if (!mono_)
        return floor_div(wall_ms, 1000);
    const MonoTime mono = mono_->now();
    MutexLock g(lock_);
    if (!started_) {
        started_ = true;
        origin_wall_ms_ = wall_ms;
        origin_mono_ = mono;
    }
    const std::int64_t line_ms =
        origin_wall_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(mono - origin_mono_).count();
    const std::int64_t line = floor_div(line_ms, 1000);
    const Stretch& last = stretches_.back();
    if (std::llabs(wall_ms - (line_ms + last.offset * 1000)) > kStepMs) {
        // Whole seconds, so every line second is one wall second, and this round's is its own.
        const std::int64_t offset = floor_div(wall_ms, 1000) - line;
        if (last.from == line)
            stretches_.back().offset = offset;
        else
            stretches_.push_back({line, offset});
    }
    return line;
}

std::int64_t SampleTimeLine::now(WallTime wall) {
    if (!mono_)
        return epoch_second(wall);
    const MonoTime mono = mono_->now();
    MutexLock g(lock_);
    if (!started_) {
        started_ = true;
        origin_wall_ms_ = epoch_ms(wall);
        origin_mono_ = mono;
    }
    return floor_div(origin_wall_ms_ +
                         std::chrono::duration_cast<std::chrono::milliseconds>(mono - origin_mono_).count(),
                     1000);
}

std::optional<std::int64_t> SampleTimeLine::now() const {
    if (!mono_)
        return std::nullopt;
    const MonoTime mono = mono_->now();
    MutexLock g(lock_);
    if (!started_)
        return std::nullopt;
    return floor_div(origin_wall_ms_ +
                         std::chrono::duration_cast<std::chrono::milliseconds>(mono - origin_mono_).count(),
                     1000);
}

std::vector<SampleTimeLine::Stretch> SampleTimeLine::stretches() const {
    MutexLock g(lock_);
    return stretches_;
}

SampleSeries::SampleSeries(std::shared_ptr<SampleTimeLine> line)
    : line_(line ? std::move(line) : std::make_shared<SampleTimeLine>()) {}

void SampleSeries::add_round(WallTime at, const ProbeSample& sample) {
    append(line_->place(at), sample.ok, sample.ok ? sample.rtt : std::nullopt,
           sample.ok ? sample.rtt_exact : std::nullopt);
}

MinuteSlot& SampleSeries::minute_slot(std::int64_t minute) {
    if (minutes_.empty())
        first_minute_ = minute;
    if (minute < first_minute_) {
        minutes_.insert(minutes_.begin(), static_cast<std::size_t>(first_minute_ - minute), MinuteSlot{});
        first_minute_ = minute;
    }
    while (minute >= first_minute_ + static_cast<std::int64_t>(minutes_.size()))
        minutes_.emplace_back();
    return minutes_[static_cast<std::size_t>(minute - first_minute_)];
}

void SampleSeries::append(std::int64_t line_second, bool ok, std::optional<std::int64_t> rtt,
                          std::optional<double> rtt_exact) {
    MutexLock g(lock_);
    if (!newest_ || line_second > *newest_)
        newest_ = line_second;
    // Chunks and minutes count from the series' first round, so that its first minute is whole.
    if (!origin_)
        origin_ = line_second;
    const std::int64_t second = line_second - *origin_;
    const std::int64_t chunk = floor_div(second, kChunkSeconds);
    // What falls out of the day is dropped (the line never steps, so this is elapsed time); the
    // chunks that fall out of the hour become minutes.
    const std::int64_t oldest = *newest_ - kSecondsKept + 1 - *origin_;
    const std::int64_t whole_from = *newest_ - kWholeSeconds + 1 - *origin_;
    const auto drop_old_minutes = [&] {
        lock_.assert_held();
        while (!minutes_.empty() && first_minute_ < floor_div(oldest, 60)) {
            minutes_.pop_front();
            ++first_minute_;
        }
    };
    drop_old_minutes();
    while (!chunks_.empty() && (chunks_.begin()->first + 1) * kChunkSeconds <= whole_from) {
        const auto folded = chunks_.begin();
        const Chunk& f = *folded->second;
        const std::int64_t base = folded->first * kChunkSeconds;
        // Minute by minute (a chunk holds whole ones), the mean taken once over the minute.
        for (std::int64_t m = 0; m < kChunkSeconds; m += 60) {
            int rounds = 0, lost = 0;
            std::int64_t timed = 0;
            double sum = 0;
            for (std::int64_t k = std::max(m, oldest - base); k < m + 60; ++k) {
                const SecondSlot cell(f.cells[k], f.fine ? f.fine[k] : 0);
                rounds += cell.rounds();
                lost += cell.lost();
                if (const auto t = cell.rtt_ms()) {
                    timed += cell.rounds() - cell.lost();
                    sum += *t * (cell.rounds() - cell.lost());
                }
            }
            if (rounds > 0)
                minute_slot(floor_div(base + m, 60))
                    .add(rounds, lost, timed > 0 ? std::optional<std::int64_t>(std::llround(sum / timed)) : std::nullopt);
        }
        chunks_.erase(folded);
    }
    drop_old_minutes();
    if (second < oldest)
        return;
    if ((chunk + 1) * kChunkSeconds <= whole_from) {
        // A late round of a second that is a minute's already.
        const auto time = rtt_exact ? std::optional<std::int64_t>(std::llround(*rtt_exact)) : rtt;
        minute_slot(floor_div(second, 60)).add(1, ok ? 0 : 1, ok ? time : std::nullopt);
        return;
    }
    auto it = chunks_.empty() || std::prev(chunks_.end())->first != chunk ? chunks_.find(chunk)
                                                                          : std::prev(chunks_.end());
    if (it == chunks_.end())
        it = chunks_.emplace(chunk, std::make_unique<Chunk>()).first;
    Chunk& c = *it->second;
    const std::int64_t i = second - chunk * kChunkSeconds;
    if (ok && rtt && rtt_exact && !c.fine)
        c.fine = std::make_unique<std::uint8_t[]>(kChunkSeconds); // zeroed
    SecondSlot slot(c.cells[i], c.fine ? c.fine[i] : 0);
    slot.add(ok, rtt, rtt_exact);
    c.cells[i] = slot.bits();
    if (c.fine)
        c.fine[i] = slot.fine();
}

SeriesRange SampleSeries::copy_range(std::int64_t from, std::int64_t to) const {
    SeriesRange out;
    out.first = from;
    if (to <= from)
        return out;
    out.seconds.resize(static_cast<std::size_t>(to - from));
    const std::vector<SampleTimeLine::Stretch> stretches = line_->stretches();
    MutexLock g(lock_);
    if (!newest_)
        return out;
    const std::int64_t kept_from = *newest_ - kSecondsKept + 1;
    const std::int64_t origin = *origin_;
    // Stretch by stretch, oldest first: a later one covering the same wall seconds replaces them.
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const std::int64_t offset = stretches[k].offset;
        std::int64_t lo =
            std::max(k == 0 ? kept_from : std::max(kept_from, stretches[k].from), from - offset);
        const std::int64_t hi = std::min(k + 1 < stretches.size() ? stretches[k + 1].from : *newest_ + 1,
                                         to - offset); // line seconds [lo, hi)
        while (lo < hi) {
            const std::int64_t chunk = floor_div(lo - origin, kChunkSeconds);
            const std::int64_t end = std::min(hi, origin + (chunk + 1) * kChunkSeconds);
            const auto it = chunks_.find(chunk);
            for (std::int64_t line = lo; line < end; ++line) {
                const std::int64_t s = line - origin;
                SecondSlot slot;
                if (it != chunks_.end()) {
                    const Chunk& c = *it->second;
                    const std::int64_t i = s - chunk * kChunkSeconds;
                    slot = SecondSlot(c.cells[i], c.fine ? c.fine[i] : 0);
                } else if (const std::int64_t minute = floor_div(s, 60);
                           minute >= first_minute_ && minute - first_minute_ < static_cast<std::int64_t>(minutes_.size())) {
                    slot = minutes_[static_cast<std::size_t>(minute - first_minute_)].second(static_cast<int>(s - minute * 60));
                }
                out.seconds[static_cast<std::size_t>(line + offset - from)] = slot;
            }
            lo = end;
        }
    }
    if (!minutes_.empty())
        out.whole_from =
            origin + (first_minute_ + static_cast<std::int64_t>(minutes_.size())) * 60 + stretches.back().offset;
    return out;
}

std::optional<std::int64_t> SampleSeries::newest() const {
    MutexLock g(lock_);
    return newest_;
}

std::size_t SampleSeries::memory_bytes() const {
    MutexLock g(lock_);
    // Each chunk with its fractions, and the map's node that holds its pointer (key, pointer and
    // three links).
    std::size_t fine = 0;
    for (const auto& [hour, chunk] : chunks_)
        fine += chunk->fine ? kChunkSeconds : 0;
    // The minutes in the deque's blocks of 512 bytes.
    constexpr std::size_t block = 512 / sizeof(MinuteSlot);
    return chunks_.size() * (sizeof(Chunk) + sizeof(std::int64_t) + sizeof(void*) * 4 + sizeof(int)) + fine +
           (minutes_.size() + block - 1) / block * 512 + sizeof(*this);
}

std::string hop_series(const std::string& ip) {
    return ip;
}

std::string sip_series(const std::string& proto, const std::string& server, int port) {
    // An IPv6 server in brackets, so that its port stands apart: "[2001:db8::1]:5060".
    const auto a = IpAddress::parse(server);
    const std::string host = a && a->is_v6() ? "[" + server + "]" : server;
    return "SIP " + proto + " " + host + ":" + std::to_string(port);
}

SampleHistory::SampleHistory(const MonotonicClock* mono) : line_(std::make_shared<SampleTimeLine>(mono)) {}

std::int64_t SampleHistory::mark_line(WallTime at) {
    return line_->now(at);
}

std::shared_ptr<SampleSeries> SampleHistory::series(const std::string& target, int hop,
                                                    const std::string& name) {
    const std::optional<std::int64_t> now = line_->now();
    MutexLock g(lock_);
    // Only the history holds a series nobody feeds; its rounds are all out of the day, or it has none.
    // Looked for at most once a minute: thousands of monitors starting together would otherwise
    // go through every series each.
    if (!now || *now >= next_sweep_) {
        for (auto& [key, t] : targets_)
            std::erase_if(t.series, [&](const auto& entry) {
                const auto newest = entry.second->newest();
                return entry.second.use_count() == 1 &&
                       (!newest || (now && *newest <= *now - SampleSeries::kSecondsKept));
            });
        if (now)
            next_sweep_ = *now + kSweepSeconds;
    }
    auto& slot = targets_[target].series[{hop, name}];
    if (!slot)
        slot = std::make_shared<SampleSeries>(line_);
    return slot;
}

std::shared_ptr<const SampleSeries> SampleHistory::find(const std::string& target, int hop,
                                                        const std::string& name) const {
    MutexLock g(lock_);
    const auto t = targets_.find(target);
    if (t == targets_.end())
        return nullptr;
    const auto s = t->second.series.find({hop, name});
    return s == t->second.series.end() ? nullptr : s->second;
}

void SampleHistory::add_alert(const std::string& target, const std::string& series, WallTime at,
                              bool resolved) {
    const std::int64_t second = epoch_second(at);
    const std::int64_t line = mark_line(at);
    MutexLock g(lock_);
    auto& alerts = targets_[target].alerts;
    alerts.push_back({line, {second, series, resolved}});
    std::erase_if(alerts, [&](const auto& a) { return a.line <= line - SampleSeries::kSecondsKept; });
}

std::vector<AlertMark> SampleHistory::alerts(const std::string& target, std::int64_t from,
                                             std::int64_t to) const {
    std::vector<AlertMark> out;
    MutexLock g(lock_);
    const auto t = targets_.find(target);
    if (t == targets_.end())
        return out;
    for (const auto& a : t->second.alerts)
        if (a.mark.second >= from && a.mark.second < to)
            out.push_back(a.mark);
    return out;
}

void SampleHistory::add_route_change(const std::string& target, WallTime at, const std::string& text) {
    const std::int64_t second = epoch_second(at);
    const std::int64_t line = mark_line(at);
    MutexLock g(lock_);
    auto& routes = targets_[target].routes;
    routes.push_back({line, {second, text}});
    std::erase_if(routes, [&](const auto& r) { return r.line <= line - SampleSeries::kSecondsKept; });
}

std::vector<RouteMark> SampleHistory::route_changes(const std::string& target, std::int64_t from,
                                                    std::int64_t to) const {
    std::vector<RouteMark> out;
    MutexLock g(lock_);
    if (const auto t = targets_.find(target); t != targets_.end())
        for (const auto& r : t->second.routes)
            if (r.mark.second >= from && r.mark.second < to)
                out.push_back(r.mark);
    return out;
}

void SampleHistory::drop_target(const std::string& target) {
    MutexLock g(lock_);
    targets_.erase(target);
}

} // namespace corvane
