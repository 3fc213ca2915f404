#include "core/probing/address.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Address, Ipv4Literals) {
    for (const char* ok : {"192.0.2.1", "0.0.0.0", "255.255.255.255", "8.8.8.8"})
        EXPECT_TRUE(is_ipv4_literal(ok)) << ok;
    for (const char* bad : {"", "192.0.2", "192.0.2.1.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
                            "1.2.3.", "a.b.c.d", "1234.1.1.1", "example.test"})
        EXPECT_FALSE(is_ipv4_literal(bad)) << bad;
}

TEST(Address, TargetsAreAddressesOrHostNames) {
    for (const char* ok : {"192.0.2.1", "example.test", "sip-1.example.test", "localhost", "host.", "a1"})
        EXPECT_TRUE(is_valid_target(ok)) << ok;
    for (const char* bad : {"", "-w", "--help", "exa mple.test", "host\n", "a..b", ".host", "host.-x", "h_st",
                            "caf\xc3\xa9.test", "a;b", "$(reboot)"})
        EXPECT_FALSE(is_valid_target(bad)) << bad;
    EXPECT_FALSE(is_valid_target(std::string(254, 'a')));
    EXPECT_FALSE(is_valid_target(std::string(64, 'a') + ".test"));
}

} // namespace
} // namespace corvane
