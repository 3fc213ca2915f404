// The mail settings of a record and the message as sent; the send itself is notify_mail_curl.cpp.
#include "core/notify/notify_mail.h"

#include "core/platform/base64.h"
#include "core/platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>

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

} // namespace

std::string mail_date(WallTime t) {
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

std::string mail_message_id(WallTime t, const std::string& from) {
    // Unique without any state shared between processes: the second, a random part drawn once per
    // process, and a count within it.
    static const std::uint64_t process = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> count{0};
    std::string domain = "corvane.invalid";
    if (const auto at = from.rfind('@'); at != std::string::npos) {
        std::string d;
        for (char c : from.substr(at + 1))
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')
                d += c;
        if (!d.empty())
            domain = d;
    }
    char id[80];
    std::snprintf(id, sizeof id, "<%lld.%016llx.%llu@", static_cast<long long>(epoch_ms(t) / 1000),
                  static_cast<unsigned long long>(process), static_cast<unsigned long long>(++count));
    return std::string(id) + domain + ">";
}

std::string mail_text(const MailSettings& mail, const std::string& subject, const std::string& body,
                      const std::string& date, const std::string& message_id) {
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
    out += "Message-ID: " + one_line(message_id) + "\r\n";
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

std::optional<std::string> send_mail_notification(const MailSettings& mail, const NotifyMessage& m,
                                                  const MailOptions& options) {
    return send_mail(mail, mail_subject(m), plain_text(m), options);
}

} // namespace corvane
