// A build without libcurl sends no e-mail: every send fails with a status line saying so.
#include "core/notify/notify_mail.h"

namespace corvane {

std::optional<std::string> send_mail(const MailSettings&, const std::string&, const std::string&, const MailOptions&) {
    return std::string(MAIL_SEND_FAILED) + std::string(NO_MAIL_CLIENT);
}

} // namespace corvane
