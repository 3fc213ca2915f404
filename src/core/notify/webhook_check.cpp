#include "core/notify/webhook_check.h"

namespace corvane {

HttpPostResult http_post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                         std::chrono::milliseconds timeout) {
    HttpPostOptions options;
    options.timeout = timeout;
    options.watch_idle = false;
    return send_http_post(url, headers, body, options);
}

} // namespace corvane
