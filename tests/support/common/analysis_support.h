// Helpers for the analysis tests: a wall clock the test sets, window statistics built from
// sample lists, and a temporary folder. Portable; one test thread uses each object.
#pragma once

#include "core/platform/clock.h"
#include "core/probing/window_stats.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace corvane::test {

// Both clocks of the system, driven by the test: the object is the wall clock and mono() the
// monotonic one; advance() moves both, set() steps the wall clock alone, as a user or a time
// service setting the clock does.
class ManualClock : public WallClock {
public:
    explicit ManualClock(double epoch_seconds = 1'700'000'000.0) { set(epoch_seconds); }
    WallTime now() const override { return WallTime(std::chrono::microseconds(us_.load())); }
    const MonotonicClock& mono() const { return mono_; }
    void set(double epoch_seconds) { us_ = static_cast<std::int64_t>(epoch_seconds * 1e6 + 0.5); }
    void advance(double seconds) {
        const auto us = static_cast<std::int64_t>(seconds * 1e6 + 0.5);
        us_ += us;
        mono_.us += us;
    }

private:
    struct Mono final : MonotonicClock {
        MonoTime now() const override { return MonoTime(std::chrono::microseconds(us.load())); }
        std::atomic<std::int64_t> us{1'000'000'000};
    };
    std::atomic<std::int64_t> us_{0};
    Mono mono_;
};

// The statistics of a window holding `lost` failed samples and then one ok sample per entry of
// `rtts` (oldest first); the counters match the window.
inline ProbeStats window_stats(int lost, const std::vector<std::int64_t>& rtts, std::string last_status = {}) {
    std::deque<ProbeSample> w;
    for (int i = 0; i < lost; ++i)
        w.push_back(ProbeSample{false, std::nullopt, {}});
    for (auto r : rtts)
        w.push_back(ProbeSample{true, r, {}});
    const auto total = static_cast<std::int64_t>(w.size());
    return compute_stats(w, total, static_cast<std::int64_t>(rtts.size()), std::move(last_status));
}

// `lost` failed samples out of `total`, the replies all taking `rtt` ms.
inline ProbeStats loss_stats(int lost, int total, std::int64_t rtt = 10) {
    return window_stats(lost, std::vector<std::int64_t>(static_cast<std::size_t>(total - lost), rtt));
}

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100 && path_.empty(); ++i) {
            auto p = base / ("corvane_test_" + std::to_string(rd()));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec))
                path_ = p;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& relative) const { return (path_ / relative).string(); }

private:
    std::filesystem::path path_;
};

} // namespace corvane::test
