// The expiry of a SIP server's TLS certificate as figures and alerts see it: days left, and
// whether it falls within the 14 days an alert gives ahead. Pure; thread-safe.
#pragma once

#include "core/platform/tls.h"

#include <cstdint>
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

} // namespace corvane::sip
