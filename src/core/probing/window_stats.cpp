#include "core/probing/window_stats.h"

#include <cmath>

#include <algorithm>
#include <cstdlib>

namespace corvane {

std::optional<double> percentile(std::vector<std::int64_t> values, double p) {
    std::sort(values.begin(), values.end());
    return sorted_percentile(values, p);
}

std::optional<double> sorted_percentile(const std::vector<std::int64_t>& values, double p) {
    if (values.empty())
        return std::nullopt;
    const auto n = static_cast<std::int64_t>(values.size());
    const double k = static_cast<double>(n - 1) * (p / 100.0);
    const auto f = static_cast<std::int64_t>(k);
    const std::int64_t c = std::min(f + 1, n - 1);
    const double lo = static_cast<double>(values[static_cast<std::size_t>(f)]);
    if (f == c)
        return lo;
    const double hi = static_cast<double>(values[static_cast<std::size_t>(c)]);
    return lo + (hi - lo) * (k - static_cast<double>(f));
}

std::optional<Num> rtt_jitter(const std::vector<std::int64_t>& values) {
    if (values.size() < 2)
        return std::nullopt;
    std::int64_t steps = 0;
    for (std::size_t i = 1; i < values.size(); ++i)
        steps += std::llabs(values[i] - values[i - 1]);
    return round1(mean_of(steps, static_cast<std::int64_t>(values.size()) - 1));
}

double loss_percent(std::int64_t ok, std::int64_t total) {
    const double ratio = static_cast<double>(ok) / static_cast<double>(std::max<std::int64_t>(1, total));
    return (1.0 - ratio) * 100.0;
}

std::int64_t rtt_us(std::int64_t rtt_ms, const std::optional<double>& rtt_exact_ms) {
    return rtt_exact_ms ? std::llround(*rtt_exact_ms * 1000.0) : rtt_ms * 1000;
}

void count_pair(WindowFigures& w, bool first_lost, bool second_lost, int sign) {
    if (first_lost) {
        w.from_lost += sign;
        w.lost_to_received += second_lost ? 0 : sign;
    } else {
        w.from_received += sign;
        w.received_to_lost += second_lost ? sign : 0;
    }
}

WindowFigures window_figures(const std::deque<ProbeSample>& window) {
    WindowFigures w;
    w.win_sent = static_cast<std::int64_t>(window.size());
    std::vector<std::int64_t> rtts;
    rtts.reserve(window.size());
    const ProbeSample* previous = nullptr;
    std::int64_t last_us = 0;
    for (const auto& s : window) {
        if (previous)
            count_pair(w, is_lost(*previous), is_lost(s), 1);
        previous = &s;
        w.unsent += s.unsent ? 1 : 0;
        w.overload += s.overload && !s.ok ? 1 : 0;
        if (!s.ok)
            continue;
        ++w.ok;
        if (s.rtt) {
            const std::int64_t us = rtt_us(*s.rtt, s.rtt_exact);
            if (!rtts.empty()) {
                w.rtt_step_sum += std::llabs(*s.rtt - rtts.back());
                w.rtt_us_step_sum += std::llabs(us - last_us);
            }
            w.rtt_sum += *s.rtt;
            w.rtt_us_sum += us;
            last_us = us;
            rtts.push_back(*s.rtt);
        }
    }
    w.rtt_count = static_cast<std::int64_t>(rtts.size());
    w.rtt_p95 = percentile(std::move(rtts), 95);
    return w;
}

ProbeStats compute_stats(const WindowFigures& w, std::int64_t sent, std::int64_t recv,
                         std::string last_status, std::int64_t overloaded) {
    ProbeStats st;
    st.win_sent = w.win_sent;
    const std::int64_t win_counted = w.win_sent - w.overload, counted = sent - overloaded;
    st.win_loss = win_counted <= 0 ? 0.0 : loss_percent(w.ok, win_counted);
    if (w.rtt_count > 0) {
        st.avg_rtt = round1(mean_of(w.rtt_sum, w.rtt_count));
        st.p95_rtt = round1(*w.rtt_p95);
    }
    if (w.rtt_count > 1)
        st.jitter = round1(mean_of(w.rtt_step_sum, w.rtt_count - 1));
    if (w.rtt_count > 0)
        st.avg_exact_ms = static_cast<double>(w.rtt_us_sum) / static_cast<double>(w.rtt_count) / 1000.0;
    if (w.rtt_count > 1)
        st.jitter_exact_ms = static_cast<double>(w.rtt_us_step_sum) / static_cast<double>(w.rtt_count - 1) / 1000.0;
    st.sent_total = sent;
    st.recv_total = recv;
    st.loss_total = counted <= 0 ? 0.0 : loss_percent(recv, counted);
    st.last_status = std::move(last_status);
    st.win_unsent = w.unsent;
    st.win_overload = w.overload;
    st.overload_total = overloaded;
    if (w.from_lost > 0) {
        const double p = w.from_received > 0 ? static_cast<double>(w.received_to_lost) / w.from_received : 0.0;
        const double q = static_cast<double>(w.lost_to_received) / w.from_lost;
        if (p + q > 0)
            st.burst_ratio = 1.0 / (p + q);
    }
    return st;
}

ProbeStats compute_stats(const std::deque<ProbeSample>& window, std::int64_t sent, std::int64_t recv,
                         std::string last_status) {
    return compute_stats(window_figures(window), sent, recv, std::move(last_status));
}

} // namespace corvane
