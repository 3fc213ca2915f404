// A TLS certificate's expiry as days left, the 14-day alert and the line that shows it.
#include "core/sip/cert_expiry.h"

#include <gtest/gtest.h>

namespace corvane::sip {
namespace {

TEST(SipCertExpiry, DaysLeftAndTheAlert) {
    const std::int64_t now = 1800000000;
    struct Case {
        std::int64_t offset;
        std::int64_t days;
        bool due;
    };
    const Case cases[] = {
        {30 * 86400, 30, false}, {14 * 86400, 14, false}, {14 * 86400 - 1, 13, true},
        {86399, 0, true},        {0, 0, true},            {-1, -1, true},
        {-86400, -1, true},      {-86401, -2, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert_days_left(now + c.offset, now), c.days) << c.offset;
        EXPECT_EQ(cert_alert_due(now + c.offset, now), c.due) << c.offset;
    }
}

TEST(SipCertExpiry, LineNeutralisesWhatTheServerSent) {
    TlsPeer p;
    p.subject = "/CN=evil\x1b]0;title\x07";
    p.not_after = 1800000000 + 3 * 86400;
    p.verified = false;
    p.verify_error = "certificate has expired";
    const std::string line = cert_line(p, 1800000000);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\x07'), std::string::npos);
    EXPECT_NE(line.find("(in 3 days), expires within 14 days, not trusted: certificate has expired"), std::string::npos)
        << line;
    p.not_after = 1800000000 - 10;
    EXPECT_NE(cert_line(p, 1800000000).find(", expired, not trusted"), std::string::npos);
}

TEST(SipCertExpiry, AlertOnceAndResolved) {
    const std::int64_t now = 1800000000;
    CertExpiryWatch w;
    const std::string where = "pbx [1] \u2014 TLS 192.0.2.10:5061";
    EXPECT_FALSE(w.update(where, now + 30 * 86400, now)); // far off: nothing
    const auto raised = w.update(where, now + 10 * 86400, now);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->rfind("[SIP CERT] " + where + " \u2014 the TLS certificate expires ", 0), 0u) << *raised;
    EXPECT_NE(raised->find(" (in 10 days)"), std::string::npos) << *raised;
    EXPECT_FALSE(w.update(where, now + 9 * 86400, now + 86400)); // still due: no repeat
    EXPECT_FALSE(w.update(where, now - 5, now));                 // expired meanwhile: the alert stands
    const auto resolved = w.update(where, now + 90 * 86400, now);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->rfind("[SIP CERT RESOLVED] " + where + " \u2014 the TLS certificate now expires ", 0), 0u);
    // Each place on its own; one seen first when already expired says so.
    const auto other = w.update("other", now - 86400, now);
    ASSERT_TRUE(other);
    EXPECT_NE(other->find("the TLS certificate expired "), std::string::npos) << *other;
    EXPECT_FALSE(w.update(where, now + 90 * 86400, now));
}

} // namespace
} // namespace corvane::sip
