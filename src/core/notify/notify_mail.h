// Notifications by e-mail: the settings of the mail server, the message text (plain UTF-8 text,
// base64, the subject as MIME encoded words), and one send over libcurl's SMTP with STARTTLS,
// TLS from the first byte or none, optional login, and several recipients. The send blocks the
// calling thread (bounded by a whole-exchange deadline); callable from any thread.
#pragma once

#include "core/notify/notify_message.h"
#include "core/platform/clock.h"
#include "core/settings/app_settings.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr std::string_view MAIL_SEND_FAILED = "E-mail send failed: ";
// Why every send fails in a build without libcurl.
inline constexpr std::string_view NO_MAIL_CLIENT = "this build has no mail client (libcurl)";

struct MailSettings {
    std::string server; // host name or address; empty: no e-mail
    int port = 0;       // 0: 587 for starttls, 465 for tls, 25 for none
    std::string security = SMTP_SECURITY_STARTTLS;
    std::string user; // empty: no login
    std::string password;
    std::string from;
    std::vector<std::string> to;

    // Whether messages can go out: a server, a sender and at least one recipient.
    bool usable() const { return !server.empty() && !from.empty() && !to.empty(); }
    int effective_port() const;
};

// The mail settings of a record; recipients split at commas and semicolons, blanks trimmed.
MailSettings mail_settings_of(const AppSettings& s);

struct MailOptions {
    // The whole exchange, connection and login included.
    std::chrono::milliseconds deadline{30000};
    // Extra trusted certificates (a PEM file), for tests with their own authority; empty for none.
    std::string ca_file;
};

// "[Corvane] {title} — {target}", or for the test its text.
std::string mail_subject(const NotifyMessage& m);

// The message as sent: Date, Message-ID, From, To, Subject, MIME headers, a blank line and the
// body in base64, CRLF line ends. `date` is the RFC 5322 date text, `message_id` as mail_message_id.
std::string mail_text(const MailSettings& mail, const std::string& subject, const std::string& body,
                      const std::string& date, const std::string& message_id);

// A Message-ID of its own for every message: "<{time}.{random}@{the sender's domain}>" (the domain
// "corvane.invalid" when the sender has none). Mail servers and filters treat messages without one
// as suspect. Safe on any thread.
std::string mail_message_id(WallTime t, const std::string& from);

// The date of a message sent at `t`, as RFC 5322 writes it, in UTC ("Mon, 16 Dec 2024 17:26:21 +0000").
std::string mail_date(WallTime t);

// Sends one message; none on success, else "E-mail send failed: {e}" with libcurl's description
// and the server's last reply code (for example "Login denied (server reply 535)").
std::optional<std::string> send_mail(const MailSettings& mail, const std::string& subject,
                                     const std::string& body, const MailOptions& options = {});

// The notification as an e-mail: subject as mail_subject, body plain_text.
std::optional<std::string> send_mail_notification(const MailSettings& mail, const NotifyMessage& m,
                                                  const MailOptions& options = {});

} // namespace corvane
