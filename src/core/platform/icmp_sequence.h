// The sequence numbers of one ICMP socket: handed out in turn, none again within a rest time of its
// last use, so that a late reply to an earlier request can never be taken for the answer to a later
// one. Pure (the caller gives the time); not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

class IcmpSequences {
public:
    using Clock = std::chrono::steady_clock;
    explicit IcmpSequences(Clock::duration rest = std::chrono::seconds(10))
        : rest_(rest), last_(65536, Clock::time_point::min()) {}

    // The next sequence number, used at `now`; none while every one was used less than the rest
    // time ago (the one in turn is then skipped only when it is free again).
    std::optional<std::uint16_t> take(Clock::time_point now) {
        const std::uint16_t seq = next_;
        Clock::time_point& last = last_[seq];
        if (last != Clock::time_point::min() && now - last < rest_)
            return std::nullopt;
        last = now;
        ++next_;
        return seq;
    }

private:
    const Clock::duration rest_;
    std::vector<Clock::time_point> last_; // by sequence number
    std::uint16_t next_ = 1;
};

} // namespace corvane
