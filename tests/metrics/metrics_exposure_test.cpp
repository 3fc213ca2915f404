// The warning line of an endpoint that others on the network can read: beyond loopback without
// TLS or without authentication, and only then.
#include "app/metrics/metrics_endpoint.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(MetricsExposure, BeyondLoopbackWithoutTlsOrAuthenticationIsOneWarningLine) {
    const struct {
        const char* listen;
        bool tls, authentication;
        const char* missing; // empty: no warning
    } cases[] = {
        {"9464", false, false, ""},
        {"localhost:9464", false, false, ""},
        {"127.0.0.2:9464", false, false, ""},
        {"[::1]:9464", false, false, ""},
        {"[::ffff:127.0.0.1]:9464", false, false, ""},
        {"0.0.0.0:9464", true, true, ""},
        {"0.0.0.0:9464", false, false, "TLS or authentication"},
        {"[::]:9464", false, false, "TLS or authentication"},
        {"192.0.2.10:9464", true, false, "authentication"},
        {"[2001:db8::7]:9464", false, true, "TLS"},
    };
    for (const auto& c : cases) {
        const auto address = metrics_bind_address(c.listen);
        ASSERT_TRUE(address) << c.listen;
        const std::string warning = metrics_exposure_warning(*address, c.tls, c.authentication);
        if (*c.missing == '\0') {
            EXPECT_EQ(warning, "") << c.listen;
            continue;
        }
        EXPECT_EQ(warning, "Warning: the metrics endpoint listens on " + *address + " beyond loopback without " +
                               c.missing + " (--web.config.file): whoever reaches the port can read the metrics")
            << c.listen;
        EXPECT_EQ(warning.find('\n'), std::string::npos);
    }
}

} // namespace
} // namespace corvane
