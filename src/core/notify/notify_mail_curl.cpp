// The e-mail send over libcurl's SMTP.
#include "core/notify/notify_mail.h"

#include "core/platform/clock.h"

#include "core/enrichment/curl_easy.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

struct Reader {
    const std::string& text;
    std::size_t at = 0;
};

std::size_t read_text(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<Reader*>(user);
    const std::size_t len = std::min(size * n, r->text.size() - r->at);
    std::memcpy(buf, r->text.data() + r->at, len);
    r->at += len;
    return len;
}

} // namespace

std::optional<std::string> send_mail(const MailSettings& mail, const std::string& subject,
                                     const std::string& body, const MailOptions& options) {
    auto failed = [](const std::string& why) { return std::string(MAIL_SEND_FAILED) + why; };
    if (mail.server.empty())
        return failed("no mail server set");
    if (mail.from.empty())
        return failed("no sender address set");
    if (mail.to.empty())
        return failed("no recipient set");

    const bool implicit_tls = mail.security == SMTP_SECURITY_TLS;
    const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + mail.server + ":" +
                            std::to_string(mail.effective_port());
    const WallTime now = system_wall_clock().now();
    const std::string text = mail_text(mail, subject, body, mail_date(now), mail_message_id(now, mail.from));
    Reader reader{text};

    CurlList rcpt;
    for (const auto& r : mail.to)
        if (!curl_list_append(rcpt, "<" + r + ">"))
            return failed("out of memory");
    CurlEasyOptions easy_options;
    easy_options.protocols = "smtp,smtps";
    easy_options.ca_file = options.ca_file;
    easy_options.connect = options.deadline;
    easy_options.whole = options.deadline;
    const CurlEasy easy(easy_options);
    if (!easy)
        return failed("out of memory");
    CURL* c = easy.get();
    const std::string from = "<" + mail.from + ">";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_text);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    if (mail.security == SMTP_SECURITY_STARTTLS)
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!mail.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, mail.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, mail.password.c_str());
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK)
        return std::nullopt;
    std::string why = easy.error_text(rc);
    long reply = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    if (reply >= 400)
        why += " (server reply " + std::to_string(reply) + ")";
    return failed(why);
}

} // namespace corvane
