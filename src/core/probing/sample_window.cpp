#include "core/probing/sample_window.h"

#include <algorithm>
#include <cstdlib>

namespace corvane {

SampleWindow::SampleWindow(std::size_t capacity, bool keeps_codes)
    : capacity_(capacity), keeps_codes_(keeps_codes) {}

void SampleWindow::count(const Round& r, int sign) {
    figures_.win_sent += sign;
    figures_.unsent += (r.flags & kUnsent) ? sign : 0;
    figures_.overload += (r.flags & kOverload) && !(r.flags & kOk) ? sign : 0;
    figures_.ok += (r.flags & kOk) ? sign : 0;
    if (timed(r)) {
        figures_.rtt_count += sign;
        figures_.rtt_sum += sign * r.rtt;
        figures_.rtt_us_sum += sign * us(r);
    }
}

void SampleWindow::forget_oldest() {
    const Round& old = rounds_[oldest_];
    count(old, -1);
    if (rounds_.size() > 1)
        count_pair(figures_, lost(old), lost(rounds_[at(1)]), -1);
    if (!timed(old))
        return;
    sorted_rtts_.erase(std::lower_bound(sorted_rtts_.begin(), sorted_rtts_.end(), old.rtt));
    // The step from it to the next timed round goes with it.
    for (std::size_t i = 1; i < rounds_.size(); ++i)
        if (const Round& next = rounds_[at(i)]; timed(next)) {
            figures_.rtt_step_sum -= std::llabs(next.rtt - old.rtt);
            figures_.rtt_us_step_sum -= std::llabs(us(next) - us(old));
            break;
        }
}

void SampleWindow::push(const ProbeSample& s) {
    if (capacity_ == 0)
        return;
    Round r;
    r.flags = static_cast<std::uint8_t>((s.ok ? kOk : 0) | (s.unsent ? kUnsent : 0) |
                                        (s.overload ? kOverload : 0) | (s.rtt ? kHasRtt : 0) |
                                        (s.rtt_exact ? kHasExact : 0));
    r.rtt = s.rtt.value_or(0);
    r.rtt_exact = s.rtt_exact.value_or(0.0);
    const bool full = rounds_.size() == capacity_;
    if (full)
        forget_oldest();
    if (rounds_.size() > (full ? 1u : 0u)) // the newest round, unless it was the one forgotten
        count_pair(figures_, lost(rounds_[at(rounds_.size() - 1)]), lost(r), 1);
    if (timed(r)) {
        if (figures_.rtt_count > 0) {
            figures_.rtt_step_sum += std::llabs(r.rtt - newest_rtt_);
            figures_.rtt_us_step_sum += std::llabs(us(r) - newest_us_);
        }
        newest_rtt_ = r.rtt;
        newest_us_ = us(r);
        sorted_rtts_.insert(std::upper_bound(sorted_rtts_.begin(), sorted_rtts_.end(), r.rtt), r.rtt);
    }
    count(r, +1);
    figures_.rtt_p95 = sorted_percentile(sorted_rtts_, 95);
    if (!full) {
        rounds_.push_back(r);
        if (keeps_codes_)
            codes_.push_back(s.code);
        return;
    }
    rounds_[oldest_] = r;
    if (keeps_codes_)
        codes_[oldest_] = s.code;
    oldest_ = (oldest_ + 1) % capacity_;
}


std::deque<ProbeSample> SampleWindow::copy() const {
    std::deque<ProbeSample> out;
    for (std::size_t i = 0; i < rounds_.size(); ++i) {
        const Round& r = rounds_[at(i)];
        ProbeSample s{(r.flags & kOk) != 0,
                      (r.flags & kHasRtt) ? std::optional<std::int64_t>(r.rtt) : std::nullopt,
                      keeps_codes_ ? codes_[at(i)] : std::string(), (r.flags & kUnsent) != 0,
                      (r.flags & kHasExact) ? std::optional<double>(r.rtt_exact) : std::nullopt};
        s.overload = (r.flags & kOverload) != 0;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace corvane
