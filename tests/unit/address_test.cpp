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

TEST(Address, AddressesForLocalUseAtTheEdgesOfTheirRanges) {
    for (const char* home : {"0.0.0.0", "0.255.255.255", "10.0.0.0", "10.255.255.255", "172.16.0.0",
                             "172.31.255.255", "192.168.0.1", "100.64.0.0", "100.127.255.255", "127.0.0.1",
                             "169.254.1.1", "224.0.0.1", "239.255.255.255", "240.0.0.1", "255.255.255.255"})
        EXPECT_TRUE(is_local_use_ipv4(home)) << home;
    for (const char* out : {"1.0.0.0", "9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0", "192.167.1.1",
                            "192.169.0.0", "100.63.255.255", "100.128.0.0", "126.255.255.255", "128.0.0.0",
                            "169.253.1.1", "169.255.0.0", "223.255.255.255", "192.0.2.1", "198.51.100.2",
                            "203.0.113.10", "8.8.8.8", "example.test", "10.1.2"})
        EXPECT_FALSE(is_local_use_ipv4(out)) << out;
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
