#include "core/enrichment/http_get.h"

#include <curl/curl.h>

#include <mutex>

namespace corvane {
namespace {

struct Sink {
    std::string body;
    bool overflow = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > HTTP_GET_MAX_BYTES) {
        sink->overflow = true;
        return 0; // ends the transfer with an error
    }
    sink->body.append(data, n);
    return n;
}

} // namespace

std::optional<HttpReply> http_get(const std::string& url, double timeout_seconds) {
    static std::once_flag init_once;
    std::call_once(init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!(timeout_seconds > 0))
        return std::nullopt;
    const bool plain = url.rfind("http://", 0) == 0;
    if (!plain && url.rfind("https://", 0) != 0)
        return std::nullopt;

    CURL* curl = curl_easy_init();
    if (!curl)
        return std::nullopt;
    Sink sink;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/rdap+json, application/json");
    const long timeout_ms = static_cast<long>(timeout_seconds * 1000) + 1;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // time-outs without signals: we run on many threads
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never let a redirect downgrade an https request to plain http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvane/" CORVANE_VERSION);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    std::optional<HttpReply> reply;
    if (curl_easy_perform(curl) == CURLE_OK && !sink.overflow) {
        HttpReply r;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        char* where = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where)
            r.final_url = where;
        r.body = std::move(sink.body);
        reply = std::move(r);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

} // namespace corvane
