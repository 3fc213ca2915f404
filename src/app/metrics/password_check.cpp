/*
 * Checks a user's password against a bcrypt hash and runs slow jobs on a separate thread. cached()
 * only looks in the shared VerdictCache; when it finds nothing, verify() runs bcrypt and stores
 * the verdict under the same key, where the next cached() finds it. Both reach the hash through
 * hash_of(), which puts the dummy in place of an unknown user's. PasswordWorker knows nothing of
 * passwords and runs its jobs one at a time.
 */
#include "app/metrics/password_check.h"

#include "app/metrics/web_config.h"

#include <crypt.h>

#include <algorithm>

namespace corvane {

std::optional<bool> VerdictCache::find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = verdicts_.find(key);
    if (found == verdicts_.end())
        return std::nullopt;
    return found->second;
}

void VerdictCache::store(const std::string& key, bool allowed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A key already held keeps its first verdict and its age, so it stands in one queue, once, and
    // the erase below cannot drop a key that is still queued.
    if (!verdicts_.emplace(key, allowed).second)
        return;
    // Refusals and passes age apart: a flood of wrong passwords never pushes out the scraper's.
    auto& order = allowed ? allowed_ : refused_;
    order.push_back(key);
    if (order.size() > (allowed ? MAX_ALLOWED : MAX_REFUSED)) {
        verdicts_.erase(order.front());
        order.pop_front();
    }
}

PasswordCheck::PasswordCheck(std::map<std::string, std::string> users, std::shared_ptr<VerdictCache> cache)
    : users_(std::move(users)), cache_(std::move(cache)) {
    int cost = 4;
    for (const auto& [user, hash] : users_)
        cost = std::max(cost, bcrypt_cost(hash));
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting))
        dummy_ = setting;
}

const std::string& PasswordCheck::hash_of(const Credentials& c) const {
    const auto found = users_.find(c.user);
    return found == users_.end() ? dummy_ : found->second;
}

// Lengths first, so that no two triples share a key.
std::string PasswordCheck::key(const Credentials& c) const {
    const std::string& hash = hash_of(c);
    // User bob with a 60-character hash gives 3:bob60:HASH followed by the password, which needs
    // no length because it comes last.
    return std::to_string(c.user.size()) + ":" + c.user + std::to_string(hash.size()) + ":" + hash +
           c.password;
}

std::optional<bool> PasswordCheck::cached(const Credentials& c) const {
    return cache_->find(key(c));
}

bool PasswordCheck::verify(const Credentials& c) const {
    const bool known = users_.count(c.user) != 0;
    // The dummy runs as long as a real check; it matches nothing (it has no digest).
    const bool matches = bcrypt_matches(hash_of(c), c.password) && known;
    cache_->store(key(c), matches);
    return matches;
}

// thread_ is declared last, so the mutex, the queue and the flag exist before run() starts.
PasswordWorker::PasswordWorker(std::size_t max_waiting)
    : max_waiting_(max_waiting), thread_([this] { run(); }) {}

PasswordWorker::~PasswordWorker() {
    stop();
}

bool PasswordWorker::submit(Job job, const std::function<void()>& queued) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || jobs_.size() >= max_waiting_)
            return false;
        // mutex_ is held and not recursive: `queued` must not call submit() or stop() on this
        // worker.
        if (queued)
            queued();
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void PasswordWorker::stop() {
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        left.swap(jobs_);
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    // Called after the join and without the lock, so these calls overlap no running job, and a
    // submit() from one of them just returns false.
    for (Job& job : left)
        job(false);
}

void PasswordWorker::run() {
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(true);
    }
}

} // namespace corvane
