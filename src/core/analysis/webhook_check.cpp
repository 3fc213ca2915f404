#include "core/analysis/webhook_check.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::size_t keep_status_line(char* data, std::size_t size, std::size_t n, void* user) {
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        *static_cast<std::string*>(user) = std::string(line);
    }
    return size * n;
}

bool sendable(const HttpHeader& h) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    return !h.first.empty() && h.first.find(':') == std::string::npos &&
           std::none_of(h.first.begin(), h.first.end(), bad) && std::none_of(h.second.begin(), h.second.end(), bad);
}

struct Cleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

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
    curl_init_once();
    HttpPostResult out;
    {
        std::unique_ptr<CURLU, Cleanup> parsed(curl_url());
        const CURLUcode rc = parsed ? curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
        if (rc != CURLUE_OK) {
            out.error = curl_url_strerror(rc);
            return out;
        }
    }
    std::unique_ptr<curl_slist, Cleanup> list;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
        return next != nullptr;
    };
    bool has_expect = false;
    for (const auto& h : headers) {
        if (!sendable(h)) {
            out.error = "invalid header: " + h.first;
            return out;
        }
        std::string lower = h.first;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        has_expect = has_expect || lower == "expect";
        // "Name:" would remove the header; "Name;" sends it with an empty value.
        if (!append(h.second.empty() ? h.first + ";" : h.first + ": " + h.second)) {
            out.error = "out of memory";
            return out;
        }
    }
    if (!has_expect && !append("Expect:")) {
        out.error = "out of memory";
        return out;
    }

    std::unique_ptr<CURL, Cleanup> handle(curl_easy_init());
    if (!handle) {
        out.error = "out of memory";
        return out;
    }
    CURL* c = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string status_line;
    const long timeout_ms = static_cast<long>(timeout.count());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Each wait for data is bounded: less than one byte per `timeout` ends the exchange.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (timeout_ms + 999) / 1000));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_status_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &status_line);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return out;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    if (out.status < 200 || out.status > 299) {
        std::string why = "HTTP status " + std::to_string(out.status);
        // "HTTP/1.1 500 Internal Server Error" -> its reason phrase.
        const auto first = status_line.find(' ');
        const auto second = first == std::string::npos ? first : status_line.find(' ', first + 1);
        if (second != std::string::npos && second + 1 < status_line.size())
            why += " " + status_line.substr(second + 1);
        out.error = why;
    }
    return out;
}

} // namespace corvane
