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

std::optional<std::string> CertExpiryWatch::update(const std::string& where, std::int64_t not_after,
                                                   std::int64_t now) {
    const bool due = cert_alert_due(not_after, now);
    const auto it = due_.find(where);
    const bool was = it != due_.end() && it->second;
    due_[where] = due;
    const std::string when = local_timestamp(WallTime(std::chrono::seconds(not_after)));
    const std::string place = replace_controls(where);
    if (due && !was) {
        if (not_after <= now)
            return "[SIP CERT] " + place + " \u2014 the TLS certificate expired " + when;
        const std::int64_t days = cert_days_left(not_after, now);
        return "[SIP CERT] " + place + " \u2014 the TLS certificate expires " + when + " (in " + std::to_string(days) +
               (days == 1 ? " day)" : " days)");
    }
    if (!due && was)
        return "[SIP CERT RESOLVED] " + place + " \u2014 the TLS certificate now expires " + when;
    return std::nullopt;
}

} // namespace corvane::sip
