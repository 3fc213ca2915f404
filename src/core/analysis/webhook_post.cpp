#include "core/analysis/webhook_post.h"

#include "core/analysis/webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Keeps the latest status line, so that a refused status can be named with its reason.
std::size_t keep_status_line(char* data, std::size_t size, std::size_t n, void* user) {
    const std::size_t len = size * n;
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        *static_cast<std::string*>(user) = std::string(line);
    }
    return len;
}

// "HTTP/1.1 500 Internal Server Error" -> "Internal Server Error".
std::string reason_of(const std::string& status_line) {
    auto first = status_line.find(' ');
    if (first == std::string::npos)
        return {};
    auto second = status_line.find(' ', first + 1);
    if (second == std::string::npos)
        return {};
    return status_line.substr(second + 1);
}

std::string failed(const std::string& why) { return std::string(WEBHOOK_SEND_FAILED) + why; }

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

std::optional<std::string> post_webhook(const std::string& url, const std::string& headers_json,
                                        const std::string& message, const WebhookOptions& options) {
    if (url.empty())
        return std::nullopt;
    global_init();

    // A URL without a scheme, or malformed, is a failure like any other, not a silent drop.
    {
        std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
        if (!parsed)
            return failed("out of memory");
        const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        if (rc != CURLUE_OK)
            return failed(curl_url_strerror(rc));
    }

    const WebhookHeaders hdrs = webhook_headers(headers_json);
    if (hdrs.error)
        return failed(*hdrs.error);

    std::unique_ptr<curl_slist, CurlDeleter> list;
    bool has_expect = false;
    for (const auto& [name, value] : hdrs.headers) {
        std::string lname = name;
        std::transform(lname.begin(), lname.end(), lname.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        has_expect = has_expect || lname == "expect";
        // "Name:" would remove the header; "Name;" sends it with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next)
            return failed("out of memory");
        list.release();
        list.reset(next);
    }
    if (!has_expect) {
        // No "Expect: 100-continue" round trip before the body.
        curl_slist* next = curl_slist_append(list.get(), "Expect:");
        if (!next)
            return failed("out of memory");
        list.release();
        list.reset(next);
    }

    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h)
        return failed("out of memory");
    const std::string body = webhook_body(message);
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string status_line;
    const long timeout_ms = static_cast<long>(options.timeout.count());
    const long timeout_s = std::max<long>(1, (timeout_ms + 999) / 1000);

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Each wait for data is bounded: less than one byte in `timeout` seconds ends the exchange.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_status_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &status_line);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return failed(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        std::string why = "HTTP status " + std::to_string(code);
        const std::string reason = reason_of(status_line);
        if (!reason.empty())
            why += " " + reason;
        return failed(why);
    }
    return std::nullopt;
}

} // namespace corvane
