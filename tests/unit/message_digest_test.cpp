#include "core/platform/message_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// RFC 4231's test cases 1, 2 and 6 (a key longer than the block is hashed first).
TEST(MessageDigest, HmacSha256GivesTheRfcValues) {
    struct Case {
        std::string key, data, mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex_text(hmac_sha256(c.key, c.data)), c.mac) << c.data;
    EXPECT_EQ(hex_text(sha256_digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_text(md5_digest("")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MessageDigest, MacsCompareWhole) {
    EXPECT_TRUE(same_mac("abc", "abc"));
    EXPECT_FALSE(same_mac("abc", "abd"));
    EXPECT_FALSE(same_mac("abc", "ab"));
    EXPECT_FALSE(same_mac("", "a"));
}

} // namespace
} // namespace corvane
