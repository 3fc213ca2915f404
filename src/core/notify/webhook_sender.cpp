#include "core/notify/webhook_sender.h"

#include "core/platform/mutex.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace corvane {

namespace {

struct Message {
    WebhookSender::Job job;
    WebhookSender::Done done;
};

} // namespace

struct WebhookSender::State {
    Report report;
    WebhookOptions options;
    mutable Mutex mutex;
    CondVar wake;
    std::deque<Message> queue GUARDED_BY(mutex);
    bool in_flight GUARDED_BY(mutex) = false;
    std::optional<std::chrono::steady_clock::time_point> stop_by GUARDED_BY(mutex); // set by the destructor

    // The outcome goes to the job's handler, else a failure to the report. A handler that throws
    // has that reported instead, so that the thread carries on with the next message.
    void deliver(const Message& m, const std::optional<std::string>& failed) {
        std::string error;
        try {
            if (m.done)
                m.done(failed);
            else if (failed && report)
                report(*failed);
            return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        if (!report)
            return;
        try {
            report(std::string(WEBHOOK_SEND_FAILED) + error);
        } catch (...) {
            // The report itself cannot be made: the thread must not end for it, and nothing is left
            // to tell.
        }
    }

    void run() {
        MutexLock lock(mutex);
        for (;;) {
            wake.wait(mutex, [this] {
                mutex.assert_held();
                return !queue.empty() || stop_by;
            });
            if (queue.empty())
                return;
            Message m = std::move(queue.front());
            queue.pop_front();
            WebhookOptions o = options;
            if (stop_by) {
                // Closing down: what is left goes out only within the last bound.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *stop_by - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    queue.clear();
                    return;
                }
                o.whole = std::min(o.whole, left);
                o.timeout = std::min(o.timeout, left);
            }
            const bool closing = stop_by.has_value();
            in_flight = true;
            lock.unlock();
            std::optional<std::string> failed;
            try {
                failed = m.job(o, closing);
            } catch (const std::bad_alloc&) {
                failed = std::string(WEBHOOK_SEND_FAILED) + "out of memory";
            } catch (const std::exception& e) {
                failed = std::string(WEBHOOK_SEND_FAILED) + e.what();
            } catch (...) {
                failed = std::string(WEBHOOK_SEND_FAILED) + "unknown error";
            }
            deliver(m, failed);
            lock.lock();
            in_flight = false;
        }
    }
};

WebhookSender::WebhookSender(Report report, WebhookOptions options) : state_(std::make_shared<State>()) {
    state_->report = std::move(report);
    state_->options = std::move(options);
}

WebhookSender::~WebhookSender() {
    {
        MutexLock g(state_->mutex);
        state_->stop_by = std::chrono::steady_clock::now() + state_->options.whole;
    }
    state_->wake.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void WebhookSender::post(const std::string& url, const std::string& headers_json,
                         const std::string& message) {
    if (url.empty())
        return;
    send([url, headers_json, message](const WebhookOptions& o, bool) {
        return post_webhook(url, headers_json, message, o);
    });
}

void WebhookSender::send(Job job, Done done) {
    std::size_t waiting = 0;
    {
        MutexLock g(state_->mutex);
        waiting = state_->queue.size();
        if (waiting < WEBHOOK_QUEUE_LIMIT)
            state_->queue.push_back(Message{std::move(job), std::move(done)});
    }
    if (waiting >= WEBHOOK_QUEUE_LIMIT) {
        if (state_->report)
            state_->report(std::string(WEBHOOK_SEND_FAILED) + std::to_string(waiting) +
                           " messages are still waiting to be sent");
        return;
    }
    if (!thread_.joinable())
        thread_ = std::thread([state = state_] { state->run(); });
    state_->wake.notify_one();
}

std::size_t WebhookSender::pending() const {
    MutexLock g(state_->mutex);
    return state_->queue.size() + (state_->in_flight ? 1 : 0);
}

} // namespace corvane
