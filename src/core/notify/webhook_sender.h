// Sends the alerts' webhook messages on a thread of its own, one at a time in the order they were
// handed over, so that a slow or stalled chat service never holds up the tick that fired them.
// Each post is bounded as a whole (WebhookOptions::whole); failures go to `report` ("Webhook send
// failed: {e}"), called on the sender's thread.
//
// Threads: post() and the destructor belong to one owning thread; the sender's thread is started
// by the first post and ended by the destructor, which waits for it (one whole-post bound at most).
#pragma once

#include "core/notify/webhook_post.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace corvane {

// Messages waiting beyond this are dropped (and reported) while the service does not keep up.
inline constexpr std::size_t WEBHOOK_QUEUE_LIMIT = 100;

class WebhookSender {
public:
    using Report = std::function<void(const std::string& status_line)>;

    explicit WebhookSender(Report report, WebhookOptions options = {});
    // Lets the post in flight and the waiting ones go out while one whole-post bound lasts from
    // now, drops the rest, and ends the thread.
    ~WebhookSender();
    WebhookSender(const WebhookSender&) = delete;
    WebhookSender& operator=(const WebhookSender&) = delete;

    // Queues `message` for `url` with the headers of `headers_json` (the values at this moment);
    // nothing for an empty URL. Returns at once.
    void post(const std::string& url, const std::string& headers_json, const std::string& message);

    // What a queued job does on the sender's thread: its options (the whole-post bound, cut short
    // while closing down) and whether the sender is closing down; none, or the failure's status line.
    using Job = std::function<std::optional<std::string>(const WebhookOptions& options, bool closing)>;
    // Receives a job's outcome on the sender's thread instead of `report`.
    using Done = std::function<void(const std::optional<std::string>& failed)>;
    // Queues any job (a body already laid out, an e-mail) in the same order and under the same
    // limit as the posts. Returns at once.
    void send(Job job, Done done = {});

    // Messages queued or in flight.
    std::size_t pending() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace corvane
