#include "core/notify/notify_mail.h"

#include "core/platform/base64.h"
#include "core/platform/clock.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool plain_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x7f || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
            return false;
    return true;
}

// A header value as MIME encoded words when it is not plain ASCII: pieces of at most 45 bytes,
// cut between characters, each "=?UTF-8?B?...?=", folded onto lines of their own.
std::string header_value(std::string_view text) {
    if (plain_ascii(text) && text.size() <= 900)
        return std::string(text);
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = std::min(text.size(), i + 45);
        while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + base64(text.substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// Line breaks of any kind as CRLF.
std::string crlf(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string rfc5322_date_utc(WallTime t) {
    using namespace std::chrono;
    static const char* days_of_week[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const weekday wd{day};
    const hh_mm_ss<seconds> hms{secs - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %u %s %d %02d:%02d:%02d +0000", days_of_week[wd.c_encoding()],
                  static_cast<unsigned>(ymd.day()), months[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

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

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

int MailSettings::effective_port() const {
    if (port > 0)
        return port;
    if (security == SMTP_SECURITY_TLS)
        return 465;
    if (security == SMTP_SECURITY_NONE)
        return 25;
    return 587;
}

MailSettings mail_settings_of(const AppSettings& s) {
    MailSettings m;
    m.server = trim(s.smtp_server);
    m.port = 0;
    for (char c : s.smtp_port)
        if (c >= '0' && c <= '9' && m.port < 100000)
            m.port = m.port * 10 + (c - '0');
    if (m.port > 65535)
        m.port = 0;
    m.security = s.smtp_security;
    m.user = s.smtp_user;
    m.password = s.smtp_password;
    m.from = trim(s.mail_from);
    std::string piece;
    for (char c : s.mail_to + ",") {
        if (c == ',' || c == ';') {
            if (auto t = trim(piece); !t.empty())
                m.to.push_back(t);
            piece.clear();
        } else {
            piece += c;
        }
    }
    return m;
}

std::string mail_subject(const NotifyMessage& m) {
    if (m.kind == NotifyKind::test)
        return m.line;
    return "[Corvane] " + m.title + " \u2014 " + m.target;
}

std::string mail_text(const MailSettings& mail, const std::string& subject, const std::string& body,
                      const std::string& date) {
    std::string to;
    for (const auto& r : mail.to)
        to += (to.empty() ? "" : ", ") + r;
    // Header values never carry a line break of their own.
    auto one_line = [](std::string s) {
        for (auto& c : s)
            if (c == '\r' || c == '\n')
                c = ' ';
        return s;
    };
    std::string out = "Date: " + date + "\r\n";
    out += "From: " + one_line(mail.from) + "\r\n";
    out += "To: " + one_line(to) + "\r\n";
    out += "Subject: " + header_value(one_line(subject)) + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "\r\n";
    const std::string encoded = base64(crlf(body));
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    return out;
}

std::optional<std::string> send_mail(const MailSettings& mail, const std::string& subject,
                                     const std::string& body, const MailOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    const std::string text = mail_text(mail, subject, body, rfc5322_date_utc(system_wall_clock().now()));
    Reader reader{text};

    std::unique_ptr<curl_slist, CurlDeleter> rcpt;
    for (const auto& r : mail.to) {
        curl_slist* next = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
        if (!next)
            return failed("out of memory");
        (void)rcpt.release();
        rcpt.reset(next);
    }
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h)
        return failed("out of memory");
    CURL* c = h.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string from = "<" + mail.from + ">";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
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
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.deadline.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK)
        return std::nullopt;
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long reply = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    if (reply >= 400)
        why += " (server reply " + std::to_string(reply) + ")";
    return failed(why);
}

std::optional<std::string> send_mail_notification(const MailSettings& mail, const NotifyMessage& m,
                                                  const MailOptions& options) {
    return send_mail(mail, mail_subject(m), plain_text(m), options);
}

} // namespace corvane
