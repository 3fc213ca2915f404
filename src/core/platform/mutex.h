// A mutex, its scoped lock and a condition variable that carry Clang's thread-safety annotations
// (thread_annotations.h), so that GUARDED_BY state is checked by the compiler; std::mutex of
// libstdc++ carries none. Thin wrappers over std::mutex and std::condition_variable: they cost
// nothing more. Header only; the usual rules of a mutex apply (not recursive, not movable).
#pragma once

#include "core/platform/thread_annotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace corvane {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis that the caller holds this mutex where it cannot see it (a callback
    // run under the lock). Checks nothing at run time.
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds `mutex` for its scope; unlock() and lock() let go of it and take it again within it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_)
            mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

// A condition variable over a Mutex that the caller holds. A predicate given to a wait runs with
// the mutex held; being a lambda, it says so with `mutex.assert_held()` when it reads guarded
// state, as the analysis cannot see through the call.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void notify_one() { cv_.notify_one(); }
    void notify_all() { cv_.notify_all(); }

    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    template <class Predicate> void wait(Mutex& mutex, Predicate ready) REQUIRES(mutex) {
        while (!ready())
            wait(mutex);
    }

    // False when `deadline` passed (a spurious or timed-out wake-up both return; callers loop).
    template <class Clock, class Duration>
    bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return in_time;
    }
    // The predicate's last value: false when `deadline` passed first.
    template <class Clock, class Duration, class Predicate>
    bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready)
        REQUIRES(mutex) {
        while (!ready())
            if (!wait_until(mutex, deadline))
                return ready();
        return true;
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& time, Predicate ready)
        REQUIRES(mutex) {
        return wait_until(mutex, std::chrono::steady_clock::now() + time, std::move(ready));
    }

private:
    std::condition_variable cv_;
};

} // namespace corvane
