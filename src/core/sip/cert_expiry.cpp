#include "core/sip/cert_expiry.h"

#include "core/platform/clock.h"
#include "core/platform/utf8.h"

#include <chrono>

namespace corvane::sip {

std::int64_t cert_days_left(std::int64_t not_after, std::int64_t now) {
    const std::int64_t d = not_after - now;
    return d >= 0 ? d / 86400 : -((-d + 86399) / 86400);
}

bool cert_alert_due(std::int64_t not_after, std::int64_t now) { return not_after - now < CERT_ALERT_DAYS * 86400; }

std::string cert_line(const TlsPeer& peer, std::int64_t now) {
    std::string s = "certificate: " + replace_controls(peer.subject);
    if (peer.not_after) {
        s += ", expires " + local_timestamp(WallTime(std::chrono::seconds(*peer.not_after)));
        const std::int64_t days = cert_days_left(*peer.not_after, now);
        if (*peer.not_after <= now)
            s += ", expired";
        else {
            s += " (in " + std::to_string(days) + (days == 1 ? " day)" : " days)");
            if (cert_alert_due(*peer.not_after, now))
                s += ", expires within " + std::to_string(CERT_ALERT_DAYS) + " days";
        }
    }
    if (!peer.verified)
        s += ", not trusted: " + replace_controls(peer.verify_error);
    return s;
}

} // namespace corvane::sip
