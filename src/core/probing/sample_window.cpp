#include "core/probing/sample_window.h"

namespace corvane {

SampleWindow::SampleWindow(std::size_t capacity, bool keeps_codes)
    : capacity_(capacity), keeps_codes_(keeps_codes) {}

void SampleWindow::push(const ProbeSample& s) {
    if (capacity_ == 0)
        return;
    Round r;
    r.flags = static_cast<std::uint8_t>((s.ok ? kOk : 0) | (s.unsent ? kUnsent : 0) |
                                        (s.overload ? kOverload : 0) | (s.rtt ? kHasRtt : 0) |
                                        (s.rtt_exact ? kHasExact : 0));
    r.rtt = s.rtt.value_or(0);
    r.rtt_exact = s.rtt_exact.value_or(0.0);
    if (rounds_.size() < capacity_) {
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

WindowFigures SampleWindow::figures() const {
    WindowFigures w;
    w.win_sent = static_cast<std::int64_t>(rounds_.size());
    w.rtts.reserve(rounds_.size());
    for (std::size_t i = 0; i < rounds_.size(); ++i) {
        const Round& r = rounds_[at(i)];
        w.unsent += (r.flags & kUnsent) ? 1 : 0;
        w.overload += (r.flags & kOverload) && !(r.flags & kOk) ? 1 : 0;
        if (!(r.flags & kOk))
            continue;
        ++w.ok;
        if (r.flags & kHasRtt)
            w.rtts.push_back(r.rtt);
    }
    return w;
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
