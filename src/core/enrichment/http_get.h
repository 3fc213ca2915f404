// HTTP GET for the ASN lookup's JSON sources, through libcurl (http_get_curl.cpp). Redirects are
// followed; https certificates and host names are verified. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace corvane {

inline constexpr std::size_t HTTP_GET_MAX_BYTES = 1 << 20; // a longer body is a failure

struct HttpReply {
    long status = 0;       // of the last response, after redirects
    std::string body;
    std::string final_url; // where the redirects ended
};

// GETs `url`, waiting at most `timeout_seconds` in all. A redirect may lead to https, and to
// http only when `url` itself is http. Absent when no response arrived (refused, time-out,
// certificate failure, too many redirects, a body over HTTP_GET_MAX_BYTES).
std::optional<HttpReply> http_get(const std::string& url, double timeout_seconds);

} // namespace corvane
