// A few threads that share out the per-target work of a tick that needs no shared state (reading
// a target's figures, its verdict and its analysis); the calling thread takes part and returns
// when every item has run, so whatever the caller owns may be read by the items meanwhile.
//
// Threads: for_each() from one thread at a time (the session's). The helpers start with the
// first run big enough to share and end with the pool.
#pragma once

#include "core/platform/mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace corvane {

class TickPool {
public:
    // `helpers` threads besides the caller; 0 runs everything on the caller.
    explicit TickPool(int helpers);
    ~TickPool();
    TickPool(const TickPool&) = delete;
    TickPool& operator=(const TickPool&) = delete;

    // The helpers for this process: one less than the CPUs it may run on, at most three.
    static int helpers_for_this_process();

    // Runs item(i) once for each i in [0, n), in any order and on any of the threads; a run of
    // fewer than `SHARED_FROM` items stays on the caller. The first exception an item throws is
    // thrown again here, once every item has run or been skipped (the items after it are).
    void for_each(std::size_t n, const std::function<void(std::size_t)>& item);

    static constexpr std::size_t SHARED_FROM = 64;

private:
    void help();
    // Runs items of the current job until none is left.
    void work(const std::function<void(std::size_t)>& item, std::size_t n);

    const int helpers_;
    Mutex mutex_;
    CondVar wake_;
    CondVar done_;
    std::vector<std::thread> threads_;                              // started on first use
    const std::function<void(std::size_t)>* item_ GUARDED_BY(mutex_) = nullptr;
    std::size_t n_ GUARDED_BY(mutex_) = 0;
    std::uint64_t job_ GUARDED_BY(mutex_) = 0;   // jobs handed out so far
    int busy_ GUARDED_BY(mutex_) = 0;            // helpers inside the current job
    bool stop_ GUARDED_BY(mutex_) = false;
    std::exception_ptr failed_ GUARDED_BY(mutex_);
    std::atomic<std::size_t> next_{0};           // the next item of the current job
    std::atomic<bool> failing_{false};           // an item threw: the rest are skipped
};

} // namespace corvane
