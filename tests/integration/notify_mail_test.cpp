// E-mail notifications against a real SMTP server on 127.0.0.1 (aiosmtpd): plain, STARTTLS and
// TLS from the first byte with a test certificate, with and without login, several recipients.
#include "core/notify/notify_mail.h"

#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"
#include "support/posix/smtp_receiver.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::SmtpOptions;
using test::SmtpReceiver;

NotifyMessage alert_message() {
    NotifyMessage m;
    m.title = "Corvane Alert";
    m.target = "pbx \"main\" [1]";
    m.line = "[ICMP ALERT] pbx \"main\" [1] \u2014 Hop #3 203.0.113.10  \u2014 Loss 47.5%  Avg 21  p95 30.5  "
             "jitter 4.2";
    SnapshotTable t;
    t.widths = {3, 15};
    t.heading = {"hop", "ip"};
    t.dashes = {"---", "---"};
    t.rows = {{"1", "192.0.2.1"}, {"3", "203.0.113.10"}};
    m.tables.emplace_back("", t);
    return m;
}

MailSettings mail_to(const SmtpReceiver& rx, const std::string& security) {
    AppSettings s;
    s.smtp_server = "127.0.0.1";
    s.smtp_port = std::to_string(rx.port());
    s.smtp_security = security;
    s.mail_from = "corvane@example.org";
    s.mail_to = " noc@example.org; oncall@example.net ,";
    return mail_settings_of(s);
}

// A loaded machine can make the server slow: a generous bound that only ends a failure.
MailOptions patient() {
    MailOptions o;
    o.deadline = std::chrono::seconds(120);
    return o;
}
constexpr auto kWait = std::chrono::seconds(60);

// A certificate for 127.0.0.1, made for the test.
struct TestCert {
    test::TempDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    bool made = test::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key + "' -out '" + cert + "' 2>&1")
                    .rc == 0;
};

TEST(NotifyMail, SettingsOfTheRecord) {
    AppSettings s;
    s.smtp_server = " mail.example ";
    s.mail_to = "a@example.org;; b@example.org , ";
    MailSettings m = mail_settings_of(s);
    EXPECT_EQ(m.server, "mail.example");
    EXPECT_EQ(m.to, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_FALSE(m.usable()) << "no sender";
    struct Case {
        const char* security;
        const char* port;
        int effective;
    } cases[] = {{"starttls", "", 587},
                 {"tls", "", 465},
                 {"none", "", 25},
                 {"tls", "2465", 2465},
                 {"none", "70000", 25}};
    for (const auto& c : cases) {
        s.smtp_security = c.security;
        s.smtp_port = c.port;
        EXPECT_EQ(mail_settings_of(s).effective_port(), c.effective) << c.security << " " << c.port;
    }
}

TEST(NotifyMail, PlainToSeveralRecipients) {
    SmtpReceiver rx;
    ASSERT_TRUE(rx.ok());
    const NotifyMessage m = alert_message();
    EXPECT_EQ(send_mail_notification(mail_to(rx, "none"), m, patient()), std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return rx.messages().size() == 1; }, kWait));
    const auto got = rx.messages()[0];
    EXPECT_EQ(got.mail_from, "corvane@example.org");
    EXPECT_EQ(got.rcpt_tos, (std::vector<std::string>{"noc@example.org", "oncall@example.net"}));
    EXPECT_EQ(got.subject, "[Corvane] Corvane Alert \u2014 pbx \"main\" [1]");
    EXPECT_EQ(got.body, plain_text(m));
    EXPECT_EQ(
        got.body,
        "Corvane Alert \u2014 pbx \"main\" [1]\n" + m.line +
            "\n\nhop  ip             \n---  ---            \n1    192.0.2.1      \n3    203.0.113.10   ");
    EXPECT_FALSE(got.tls);
    // Every message carries a Message-ID of its own, in the sender's domain.
    EXPECT_EQ(send_mail_notification(mail_to(rx, "none"), m, patient()), std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return rx.messages().size() == 2; }, kWait));
    const std::string first = rx.messages()[0].message_id, second = rx.messages()[1].message_id;
    for (const std::string& id : {first, second}) {
        EXPECT_EQ(id.front(), '<') << id;
        EXPECT_TRUE(id.ends_with("@example.org>")) << id;
        EXPECT_EQ(id.find_first_of(" \r\n"), std::string::npos) << id;
    }
    EXPECT_NE(first, second);
    EXPECT_TRUE(mail_message_id(WallTime{}, "no domain").ends_with("@corvane.invalid>"));
}

TEST(NotifyMail, StartTlsAndImplicitTlsWithLogin) {
    TestCert cert;
    ASSERT_TRUE(cert.made);
    for (auto [tls, security] :
         {std::pair{SmtpOptions::Tls::starttls, "starttls"}, std::pair{SmtpOptions::Tls::implicit, "tls"}}) {
        SCOPED_TRACE(security);
        SmtpReceiver rx(SmtpOptions{tls, cert.cert, cert.key, "corvane", "s3cret \"pw\""});
        ASSERT_TRUE(rx.ok());
        MailSettings mail = mail_to(rx, security);
        mail.user = "corvane";
        mail.password = "s3cret \"pw\"";
        MailOptions trusted = patient();
        trusted.ca_file = cert.cert;
        NotifyMessage test_message;
        test_message.kind = NotifyKind::test;
        test_message.line = "Corvane e-mail test \u2705";
        EXPECT_EQ(send_mail_notification(mail, test_message, trusted), std::nullopt);
        ASSERT_TRUE(test::wait_until([&] { return rx.messages().size() == 1; }, kWait));
        EXPECT_TRUE(rx.messages()[0].tls);
        EXPECT_EQ(rx.messages()[0].login, "corvane");
        EXPECT_EQ(rx.messages()[0].subject, "Corvane e-mail test \u2705");

        // A wrong password: a clear line, nothing delivered.
        mail.password = "wrong";
        const auto err = send_mail_notification(mail, test_message, trusted);
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, "E-mail send failed: Login denied (server reply 535)");
        // The certificate is verified: without the test's authority the exchange fails.
        mail.password = "s3cret \"pw\"";
        const auto untrusted = send_mail_notification(mail, test_message, patient());
        ASSERT_TRUE(untrusted);
        EXPECT_EQ(untrusted->rfind("E-mail send failed: ", 0), 0u);
        EXPECT_EQ(rx.messages().size(), 1u);
    }
}

TEST(NotifyMail, NoServerOrNoRecipientIsReported) {
    MailSettings m;
    EXPECT_EQ(send_mail(m, "s", "b"), "E-mail send failed: no mail server set");
    m.server = "127.0.0.1";
    m.from = "a@example.org";
    EXPECT_EQ(send_mail(m, "s", "b"), "E-mail send failed: no recipient set");
    m.to = {"b@example.org"};
    m.port = 1; // closed
    m.security = SMTP_SECURITY_NONE;
    const auto err = send_mail(m, "s", "b");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("E-mail send failed: ", 0), 0u) << *err;
}

} // namespace
} // namespace corvane
