// A real SMTP server on 127.0.0.1 for tests (tests/support/posix/smtp_receiver.py, aiosmtpd run
// with python3): it records each message it accepts. One test thread uses it; the server process
// ends with the object.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::test {

struct ReceivedMail {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string subject; // decoded
    std::string message_id;
    std::string body;  // decoded, LF line ends
    bool tls = false;  // the message came over TLS
    std::string login; // the user that logged in, empty for none
};

struct SmtpOptions {
    enum class Tls { none, starttls, implicit } tls = Tls::none;
    std::string cert_file, key_file; // PEM, for either kind of TLS
    std::string user, password;      // login required when user is set
};

class SmtpReceiver {
public:
    explicit SmtpReceiver(SmtpOptions options = {});
    ~SmtpReceiver();
    SmtpReceiver(const SmtpReceiver&) = delete;
    SmtpReceiver& operator=(const SmtpReceiver&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::vector<ReceivedMail> messages() const;

private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace corvane::test
