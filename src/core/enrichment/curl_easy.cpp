#include "core/enrichment/curl_easy.h"

#include <mutex>

namespace corvane {

bool curl_list_append(CurlList& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next)
        return false;
    (void)list.release(); // `next` heads the same list
    list.reset(next);
    return true;
}

CurlEasy::CurlEasy(const CurlEasyOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_.reset(curl_easy_init());
    if (!handle_)
        return;
    errbuf_ = std::make_unique<char[]>(CURL_ERROR_SIZE);
    errbuf_[0] = '\0';
    CURL* c = handle_.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L); // time-outs without signals: we run on many threads
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     options.redirect_protocols ? options.redirect_protocols : options.protocols);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.whole.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_.get());
}

std::string CurlEasy::error_text(CURLcode rc) const {
    if (errbuf_ && errbuf_[0])
        return std::string(errbuf_.get());
    return curl_easy_strerror(rc);
}

} // namespace corvane
