// Basic authentication as the Prometheus exporters do it: bcrypt, whose cost is the point, runs
// on a worker of its own and never on a thread that serves connections; every verdict, a refusal
// too, is kept by (user, hash, password), so a scraper pays bcrypt once and a flood of one wrong
// password costs one check; a user that does not exist is checked against a dummy hash of the
// highest cost configured, so that the time of an answer does not tell which names exist.
#pragma once

#include "app/metrics/http_request.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace corvane {

// The verdicts found so far; thread-safe, bounded (the oldest go first), shared by the servers of
// one endpoint across web config changes: the key holds the hash, so a changed hash is asked anew.
class VerdictCache {
public:
    std::optional<bool> find(const std::string& key) const;
    void store(const std::string& key, bool allowed);

private:
    static constexpr std::size_t MAX_ALLOWED = 64;
    static constexpr std::size_t MAX_REFUSED = 4096;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, bool> verdicts_; // guarded by mutex_
    std::deque<std::string> allowed_, refused_;      // the keys by age; guarded by mutex_
};

class PasswordCheck {
public:
    PasswordCheck(std::map<std::string, std::string> users, std::shared_ptr<VerdictCache> cache);

    // Whether requests need credentials at all.
    bool required() const { return !users_.empty(); }
    // The verdict already known; absent when verify() has to run bcrypt.
    std::optional<bool> cached(const Credentials& c) const;
    // Runs bcrypt (slow: call it on the worker) and keeps the verdict.
    bool verify(const Credentials& c) const;

private:
    const std::string& hash_of(const Credentials& c) const;
    std::string key(const Credentials& c) const;

    const std::map<std::string, std::string> users_;
    const std::shared_ptr<VerdictCache> cache_;
    std::string dummy_; // a bcrypt setting of the highest cost among the users' hashes
};

// One thread that runs jobs in order, for work too slow for a connection-serving thread. A job is
// called with true when it runs, or with false when the worker stopped before it could.
class PasswordWorker {
public:
    using Job = std::function<void(bool run)>;
    explicit PasswordWorker(std::size_t max_waiting);
    ~PasswordWorker();
    PasswordWorker(const PasswordWorker&) = delete;
    PasswordWorker& operator=(const PasswordWorker&) = delete;

    // Queues `job`, after calling `queued` under the worker's lock (so that whatever the job will
    // undo is done before it can run); false, without calling either, when the queue is full or
    // the worker is stopping.
    bool submit(Job job, const std::function<void()>& queued = {});
    // Finishes the job that runs, calls the waiting ones with false, and joins. Idempotent.
    void stop();

private:
    void run();

    const std::size_t max_waiting_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;  // guarded by mutex_
    bool stopping_ = false; // guarded by mutex_
    std::thread thread_;
};

} // namespace corvane
