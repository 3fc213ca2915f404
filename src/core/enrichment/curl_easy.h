// The one libcurl set-up that the ASN lookup's HTTP GETs and notify's webhook and mail senders
// share: libcurl's global state initialised once, an easy handle that cleans itself up, and the
// defaults every transfer here needs (no signals, only the named protocols, verified TLS, one
// time-out scheme). Compiled only with libcurl (CORVANE_WITH_CURL). A handle belongs to one
// thread at a time; creating handles is thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace corvane {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A header or recipient list; `curl_list_append` keeps it whole when an append fails.
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// Appends `line`; false (and `list` as it was) when out of memory.
bool curl_list_append(CurlList& list, const std::string& line);

struct CurlEasyOptions {
    const char* protocols = "http,https";    // the only schemes the transfer may use
    const char* redirect_protocols = nullptr; // where a redirect may lead; null: `protocols`
    std::string ca_file;                      // certificates to verify against; empty: the system's
    // Time-outs: `connect` bounds reaching the server, `whole` the transfer from start to end;
    // zero keeps libcurl's default (300 s to connect, no bound on the whole).
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds whole{0};
};

class CurlEasy {
public:
    // A handle with the defaults set; false when libcurl could not make one (out of memory).
    explicit CurlEasy(const CurlEasyOptions& options);

    explicit operator bool() const { return handle_ != nullptr; }
    CURL* get() const { return handle_.get(); }

    // libcurl's detailed message for a failed transfer, else its text for `rc`.
    std::string error_text(CURLcode rc) const;

private:
    std::unique_ptr<CURL, CurlDeleter> handle_;
    std::unique_ptr<char[]> errbuf_; // CURLOPT_ERRORBUFFER: stays put while the handle lives
};

} // namespace corvane
