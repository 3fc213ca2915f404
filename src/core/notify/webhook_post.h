// Sends a webhook message: one HTTP POST of the JSON body with the configured headers, over
// http or https (certificates verified). Blocks the calling thread for the exchange, which is
// bounded as a whole; callable from any thread.
#pragma once

#include "core/notify/webhook.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr std::string_view WEBHOOK_SEND_FAILED = "Webhook send failed: ";
// Why every post fails in a build without libcurl.
inline constexpr std::string_view NO_HTTP_CLIENT = "this build has no HTTP client (libcurl)";

// The limit of a whole exchange: a peer that keeps the reply dripping cannot hold a post longer.
inline constexpr std::chrono::milliseconds WEBHOOK_WHOLE_TIMEOUT{6000};

struct WebhookOptions {
    // Limit of each wait of the exchange: connecting, and each stretch without data.
    std::chrono::milliseconds timeout{6000};
    // Limit of the whole exchange, from the start of connecting to the last byte.
    std::chrono::milliseconds whole = WEBHOOK_WHOLE_TIMEOUT;
    // Extra trusted certificates (a PEM file), for tests with their own authority; empty for none.
    std::string ca_file;
};

struct HttpPostOptions {
    // Limit of each wait of the exchange: connecting, and each stretch without data.
    std::chrono::milliseconds timeout{6000};
    // Limit of the whole exchange (libcurl's text when it runs out).
    std::chrono::milliseconds whole = WEBHOOK_WHOLE_TIMEOUT;
    // Extra trusted certificates (a PEM file); empty for none.
    std::string ca_file;
    // How a peer that stops sending ends the exchange: true, our own watch, promptly once no byte
    // has moved for `timeout` ("timed out: no data for {n} s"); false, libcurl's low-speed check,
    // less than one byte a second over `timeout` rounded up to whole seconds (libcurl's text).
    bool watch_idle = true;
};

struct HttpPostResult {
    long status = 0;                  // the final status, when the exchange got one
    std::optional<std::string> error; // why it failed; none for a status of 200-299
};

// One HTTP(S) POST of `body` to `url` with exactly `headers` (libcurl's defaults fill in what they
// leave out, no "Expect: 100-continue" unless a header names Expect); the response body is not
// kept. Errors: a URL that is not absolute with a scheme, a header that cannot be sent ("invalid
// header: {name}"), no connection, a time-out, and a status outside 200-299 ("HTTP status {code}",
// then the reason phrase when there is one).
HttpPostResult send_http_post(const std::string& url, const std::vector<HttpHeader>& headers,
                              const std::string& body, const HttpPostOptions& options);

// Posts `message` to `url` with the headers of `headers_json`. Nothing happens for an empty URL.
// Returns the status line "Webhook send failed: {e}" when the message was not accepted (no
// connection, a time-out, a status outside 200-299, a header that cannot be sent, or a URL that
// cannot be used), otherwise none.
std::optional<std::string> post_webhook(const std::string& url, const std::string& headers_json,
                                        const std::string& message, const WebhookOptions& options = {});
// The same with a body already laid out (notify_format.h).
std::optional<std::string> post_webhook_body(const std::string& url, const std::string& headers_json,
                                             const std::string& body, const WebhookOptions& options = {});

} // namespace corvane
