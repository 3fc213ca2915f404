// The settings dialog's webhook test: one HTTP POST that reports the final status (its headers come
// from webhook_test_headers). Thread-safe; the POST blocks the calling thread.
#pragma once

#include "core/notify/webhook.h"
#include "core/notify/webhook_post.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The message of the test, its last character U+2705.
inline constexpr const char* WEBHOOK_TEST_MESSAGE = "Corvane webhook test \u2705";
// POSTs `body` to `url` with exactly `headers` (libcurl's defaults fill in what they leave out),
// each wait of the exchange bounded by `timeout` (libcurl's low-speed check) and the whole of it by
// WEBHOOK_WHOLE_TIMEOUT; the response body is not kept. A URL that is not absolute with a scheme, a
// header that cannot be sent, no connection, a time-out and a status outside 200-299 are all
// errors, each the {e} of "Failed: {e}".
HttpPostResult http_post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(6000));

} // namespace corvane
