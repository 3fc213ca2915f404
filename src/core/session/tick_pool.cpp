#include "core/session/tick_pool.h"

#include "core/platform/cpu_count.h"

#include <algorithm>

namespace corvane {

namespace {
// Items taken at once: a target's figures take a few microseconds, a wake-up about as long.
constexpr std::size_t CHUNK = 16;
} // namespace

TickPool::TickPool(int helpers) : helpers_(std::max(0, helpers)) {}

TickPool::~TickPool() {
    {
        MutexLock g(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        t.join();
}

int TickPool::helpers_for_this_process() { return std::clamp(usable_cpus() - 1, 0, 3); }

void TickPool::work(const std::function<void(std::size_t)>& item, std::size_t n) {
    for (;;) {
        const std::size_t first = next_.fetch_add(CHUNK);
        if (first >= n)
            return;
        for (std::size_t i = first; i < std::min(n, first + CHUNK); ++i) {
            if (failing_.load(std::memory_order_relaxed))
                return;
            try {
                item(i);
            } catch (...) {
                MutexLock g(mutex_);
                if (!failed_)
                    failed_ = std::current_exception();
                failing_ = true;
                return;
            }
        }
    }
}

void TickPool::help() {
    std::uint64_t seen = 0;
    MutexLock g(mutex_);
    for (;;) {
        wake_.wait(mutex_, [&] {
            mutex_.assert_held();
            return stop_ || job_ != seen;
        });
        if (stop_)
            return;
        seen = job_;
        // A job the caller has finished already (it ended before this helper woke).
        if (!item_)
            continue;
        const auto* item = item_;
        const std::size_t n = n_;
        ++busy_;
        g.unlock();
        work(*item, n);
        g.lock();
        if (--busy_ == 0)
            done_.notify_all();
    }
}

void TickPool::for_each(std::size_t n, const std::function<void(std::size_t)>& item) {
    if (helpers_ == 0 || n < SHARED_FROM) {
        for (std::size_t i = 0; i < n; ++i)
            item(i);
        return;
    }
    {
        MutexLock g(mutex_);
        while (static_cast<int>(threads_.size()) < helpers_)
            threads_.emplace_back([this] { help(); });
        item_ = &item;
        n_ = n;
        next_ = 0;
        failing_ = false;
        failed_ = nullptr;
        ++job_;
    }
    wake_.notify_all();
    work(item, n);
    std::exception_ptr failed;
    {
        MutexLock g(mutex_);
        // A helper that wakes only now finds no item left; the job is over once none is inside it.
        done_.wait(mutex_, [&] {
            mutex_.assert_held();
            return busy_ == 0;
        });
        item_ = nullptr;
        failed = std::exchange(failed_, nullptr);
    }
    if (failed)
        std::rethrow_exception(failed);
}

} // namespace corvane
