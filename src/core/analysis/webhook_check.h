// The settings dialog's webhook test: the request headers taken from the headers text as it is
// typed (no Content-Type added to a non-empty object), and one HTTP POST that reports the final
// status. Thread-safe; the POST blocks the calling thread.
#pragma once

#include "core/analysis/webhook.h"
#include "core/analysis/webhook_post.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The message of the test, its last character U+2705.
inline constexpr const char* WEBHOOK_TEST_MESSAGE = "Corvane webhook test \u2705";
inline constexpr const char* HEADERS_NOT_OBJECT = "Headers must be a JSON object";

struct WebhookTestHeaders {
    std::vector<HttpHeader> headers;
    std::optional<std::string> error; // the {e} of "Invalid headers JSON: {e}"
};

// `text` (already trimmed; empty counts as {}) parsed as a JSON object: its members in order, a
// text value as it is and any other value as its compact JSON text; for an empty object the one
// header Content-Type: application/json.
WebhookTestHeaders webhook_test_headers(const std::string& text);

// POSTs `body` to `url` with exactly `headers` (libcurl's defaults fill in what they leave out),
// each wait of the exchange bounded by `timeout` (libcurl's low-speed check); the response body is
// not kept. A URL that is not absolute with a scheme, a header that cannot be sent, no connection,
// a time-out and a status outside 200-299 are all errors, each the {e} of "Failed: {e}".
HttpPostResult http_post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(6000));

} // namespace corvane
