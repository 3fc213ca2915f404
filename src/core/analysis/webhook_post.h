// Sends a webhook message: one HTTP POST of the JSON body with the configured headers, over
// http or https (certificates verified). Blocks the calling thread for the exchange; callable
// from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvane {

inline constexpr std::string_view WEBHOOK_SEND_FAILED = "Webhook send failed: ";

struct WebhookOptions {
    // Limit of each wait of the exchange: connecting, and each stretch without data.
    std::chrono::milliseconds timeout{6000};
    // Extra trusted certificates (a PEM file), for tests with their own authority; empty for none.
    std::string ca_file;
};

// Posts `message` to `url` with the headers of `headers_json`. Nothing happens for an empty URL.
// Returns the status line "Webhook send failed: {e}" when the message was not accepted (no
// connection, a time-out, a status outside 200-299, a header that cannot be sent, or a URL that
// cannot be used), otherwise none.
std::optional<std::string> post_webhook(const std::string& url, const std::string& headers_json,
                                        const std::string& message, const WebhookOptions& options = {});

} // namespace corvane
