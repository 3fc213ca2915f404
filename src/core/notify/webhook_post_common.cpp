// The parts of the webhook post that do not need an HTTP client: the body and headers of a
// message, handed to send_http_post.
#include "core/notify/webhook_post.h"

#include "core/notify/webhook.h"

namespace corvane {

std::optional<std::string> post_webhook(const std::string& url, const std::string& headers_json,
                                        const std::string& message, const WebhookOptions& options) {
    return post_webhook_body(url, headers_json, webhook_body(message), options);
}

std::optional<std::string> post_webhook_body(const std::string& url, const std::string& headers_json,
                                             const std::string& body, const WebhookOptions& options) {
    if (url.empty())
        return std::nullopt;
    HttpPostOptions post;
    post.timeout = options.timeout;
    post.whole = options.whole;
    post.ca_file = options.ca_file;
    const HttpPostResult result = send_http_post(url, webhook_headers(headers_json), body, post);
    if (result.error)
        return std::string(WEBHOOK_SEND_FAILED) + *result.error;
    return std::nullopt;
}

} // namespace corvane
