// The expiry of a SIP server's TLS certificate as figures and alerts see it: days left, and
// whether it falls within the 14 days an alert gives ahead. Pure; thread-safe.
#pragma once

#include "core/platform/tls.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvane::sip {

inline constexpr std::int64_t CERT_ALERT_DAYS = 14;

// Whole days from `now` to `not_after` (both seconds since 1970), rounded down; negative once
// it has expired.
std::int64_t cert_days_left(std::int64_t not_after, std::int64_t now);
// True when the certificate has expired or expires within CERT_ALERT_DAYS.
bool cert_alert_due(std::int64_t not_after, std::int64_t now);

// One line on a server's certificate: "certificate: SUBJECT, expires YYYY-mm-dd HH:MM:SS (in N
// days)", then ", expires within 14 days" or ", expired" and ", not trusted: WHY" as they apply;
// the subject and the reason neutralised.
std::string cert_line(const TlsPeer& peer, std::int64_t now);

// The alert on a server's certificate: raised once its expiry falls within CERT_ALERT_DAYS (or
// has passed), resolved once a later certificate lies beyond them. update() returns the line to
// record when that changes: "[SIP CERT] {where} — the TLS certificate expires {time} (in N days)"
// ("expired {time}" once past), "[SIP CERT RESOLVED] {where} — the TLS certificate now expires
// {time}". `where` is the caller's (a target and the server), neutralised. Belongs to one thread.
class CertExpiryWatch {
public:
    std::optional<std::string> update(const std::string& where, std::int64_t not_after, std::int64_t now);

private:
    std::map<std::string, bool> due_; // by `where`: whether its alert stands
};

} // namespace corvane::sip
