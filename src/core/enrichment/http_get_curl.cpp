#include "core/enrichment/http_get.h"

#include "core/enrichment/curl_easy.h"

#include <chrono>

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
    if (!(timeout_seconds > 0))
        return std::nullopt;
    const bool plain = url.rfind("http://", 0) == 0;
    if (!plain && url.rfind("https://", 0) != 0)
        return std::nullopt;

    const std::chrono::milliseconds timeout(static_cast<long>(timeout_seconds * 1000) + 1);
    CurlEasyOptions options;
    // Never let a redirect downgrade an https request to plain http.
    options.redirect_protocols = plain ? "http,https" : "https";
    options.connect = timeout;
    options.whole = timeout;
    const CurlEasy easy(options);
    CurlList headers;
    if (!easy || !curl_list_append(headers, "Accept: application/rdap+json, application/json"))
        return std::nullopt;
    CURL* curl = easy.get();
    Sink sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvane/" CORVANE_VERSION);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    if (curl_easy_perform(curl) != CURLE_OK || sink.overflow)
        return std::nullopt;
    HttpReply reply;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* where = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where)
        reply.final_url = where;
    reply.body = std::move(sink.body);
    return reply;
}

} // namespace corvane
