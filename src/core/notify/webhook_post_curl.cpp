// The HTTP POST over libcurl.
#include "core/notify/webhook_post.h"

#include "core/notify/webhook.h"
#include "core/probing/number.h"

#include "core/enrichment/curl_easy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace corvane {

namespace {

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

// Ends the exchange when no byte has moved for the time-out: each wait is bounded, a slow but
// moving transfer is not. (libcurl's own low-speed check fires seconds late on an idle socket.)
struct IdleWatch {
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    curl_off_t last_bytes = 0;
    bool expired = false;
};

int check_idle(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<IdleWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (dlnow + ulnow != w->last_bytes) {
        w->last_bytes = dlnow + ulnow;
        w->last_move = now;
        return 0;
    }
    if (now - w->last_move >= w->limit) {
        w->expired = true;
        return 1;
    }
    return 0;
}

// Runs the transfer, waking at least every 100 ms so that the idle watch is checked promptly
// (curl_easy_perform sleeps up to a second between checks).
CURLcode perform(CURL* c) {
    CURLM* m = curl_multi_init();
    if (!m)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(m, c) != CURLM_OK) {
        curl_multi_cleanup(m);
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running && curl_multi_poll(m, nullptr, 0, 100, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c)
            result = msg->data.result;
    curl_multi_remove_handle(m, c);
    curl_multi_cleanup(m);
    return result;
}

// A URL without a scheme, or malformed, is a failure like any other, not a silent drop.
std::optional<std::string> url_error(const std::string& url) {
    std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
    if (!parsed)
        return "out of memory";
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK)
        return std::string(curl_url_strerror(rc));
    return std::nullopt;
}

// The one rule for both senders: refuse a header only where it would corrupt the request (an
// empty name, a colon in the name, a line break or NUL in either part).
bool sendable(const std::string& name, const std::string& value) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !name.empty() && name.find(':') == std::string::npos && std::none_of(name.begin(), name.end(), bad) &&
           std::none_of(value.begin(), value.end(), bad);
}

} // namespace

HttpPostResult send_http_post(const std::string& url, const std::vector<HttpHeader>& headers,
                              const std::string& body, const HttpPostOptions& options) {
    HttpPostResult out;
    if (auto bad = url_error(url)) {
        out.error = std::move(bad);
        return out;
    }

    CurlList list;
    auto append = [&list](const std::string& line) { return curl_list_append(list, line); };
    bool has_expect = false;
    for (const auto& [name, value] : headers) {
        if (!sendable(name, value)) {
            out.error = "invalid header: " + name;
            return out;
        }
        std::string lname = name;
        std::transform(lname.begin(), lname.end(), lname.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        has_expect = has_expect || lname == "expect";
        // "Name:" would remove the header; "Name;" sends it with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            out.error = "out of memory";
            return out;
        }
    }
    // No "Expect: 100-continue" round trip before the body.
    if (!has_expect && !append("Expect:")) {
        out.error = "out of memory";
        return out;
    }

    CurlEasyOptions easy_options;
    easy_options.ca_file = options.ca_file;
    easy_options.connect = options.timeout;
    easy_options.whole = options.whole;
    const CurlEasy easy(easy_options);
    if (!easy) {
        out.error = "out of memory";
        return out;
    }
    std::string status_line;
    const long timeout_ms = static_cast<long>(options.timeout.count());
    IdleWatch idle{options.timeout};

    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (options.watch_idle) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_idle);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &idle);
    } else {
        // Less than one byte per `timeout` (in whole seconds, at least one) ends the exchange.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (timeout_ms + 999) / 1000));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_status_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &status_line);

    const CURLcode rc = perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && idle.expired) {
        out.error = "timed out: no data for " +
                    (timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) : format_plain(timeout_ms / 1000.0)) +
                    " s";
        return out;
    }
    if (rc != CURLE_OK) {
        out.error = easy.error_text(rc);
        return out;
    }

    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    if (out.status < 200 || out.status > 299) {
        std::string why = "HTTP status " + std::to_string(out.status);
        const std::string reason = reason_of(status_line);
        if (!reason.empty())
            why += " " + reason;
        out.error = why;
    }
    return out;
}

} // namespace corvane
