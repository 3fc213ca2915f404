// A build without libcurl has no HTTP client: every post fails with a status line saying so, as
// one that found no connection does.
#include "core/notify/webhook_post.h"

namespace corvane {

HttpPostResult send_http_post(const std::string&, const std::vector<HttpHeader>&, const std::string&,
                              const HttpPostOptions&) {
    HttpPostResult out;
    out.error = std::string(NO_HTTP_CLIENT);
    return out;
}

} // namespace corvane
