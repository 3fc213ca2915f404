#include "core/analysis/webhook_check.h"

#include <nlohmann/json.hpp>

namespace corvane {

WebhookTestHeaders webhook_test_headers(const std::string& text) {
    WebhookTestHeaders out;
    nlohmann::ordered_json parsed;
    try {
        parsed = nlohmann::ordered_json::parse(text.empty() ? std::string("{}") : text);
    } catch (const nlohmann::json::exception& e) {
        out.error = e.what();
        return out;
    }
    if (!parsed.is_object()) {
        out.error = HEADERS_NOT_OBJECT;
        return out;
    }
    if (parsed.empty()) {
        out.headers.emplace_back("Content-Type", "application/json");
        return out;
    }
    for (const auto& [name, value] : parsed.items())
        out.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

HttpPostResult http_post(const std::string& url, const std::vector<HttpHeader>& headers, const std::string& body,
                         std::chrono::milliseconds timeout) {
    HttpPostOptions options;
    options.timeout = timeout;
    options.watch_idle = false;
    return send_http_post(url, headers, body, options);
}

} // namespace corvane
