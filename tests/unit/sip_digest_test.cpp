// Digest authentication: the hashes against their standards' vectors, the responses against
// RFC 7616's worked examples and RFC 2617's, and the Authorization header built from them.
#include "core/sip/digest.h"
#include "core/sip/hash.h"

#include <gtest/gtest.h>

namespace corvane::sip {
namespace {

TEST(SipHash, Md5AndSha256MatchTheirTestVectors) {
    struct Case {
        std::string input, md5, sha256;
    };
    const std::string million_a(1000000, 'a');
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
         "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
        // 56 bytes: the length no longer fits the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million_a, "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        EXPECT_EQ(md5_hex(c.input), c.md5);
        EXPECT_EQ(sha256_hex(c.input), c.sha256);
    }
}

// RFC 7616 §3.9.1: user Mufasa, password "Circle of Life", realm http-auth@example.org.
DigestChallenge rfc7616(const std::string& algorithm) {
    DigestChallenge c;
    c.realm = "http-auth@example.org";
    c.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    c.opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
    c.algorithm = algorithm;
    c.qop = {"auth", "auth-int"};
    return c;
}

DigestInput mufasa() {
    DigestInput in;
    in.user = "Mufasa";
    in.password = "Circle of Life";
    in.method = "GET";
    in.uri = "/dir/index.html";
    in.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    in.nc = 1;
    return in;
}

TEST(SipDigest, ResponsesMatchTheWorkedExamples) {
    EXPECT_EQ(digest_response(rfc7616("MD5"), mufasa()), "8ca523f5e9506fed4657c9700eebdbec");
    EXPECT_EQ(digest_response(rfc7616("SHA-256"), mufasa()),
              "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    // RFC 2617 §3.5 (qop=auth, MD5).
    DigestChallenge c;
    c.realm = "testrealm@host.com";
    c.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    c.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    c.qop = {"auth"};
    DigestInput in;
    in.user = "Mufasa";
    in.password = "Circle Of Life";
    in.method = "GET";
    in.uri = "/dir/index.html";
    in.cnonce = "0a4f113b";
    in.nc = 1;
    EXPECT_EQ(digest_response(c, in), "6629fae49393a05397450978507c4ef1");
}

TEST(SipDigest, FormsAndAlgorithms) {
    // Without qop: H(HA1:nonce:HA2), RFC 2069 as RFC 3261 keeps it.
    DigestChallenge c;
    c.realm = "r";
    c.nonce = "n";
    DigestInput in;
    in.user = "u";
    in.password = "p";
    in.method = "REGISTER";
    in.uri = "sip:example.test";
    const std::string ha1 = md5_hex("u:r:p"), ha2 = md5_hex("REGISTER:sip:example.test");
    EXPECT_EQ(digest_response(c, in), md5_hex(ha1 + ":n:" + ha2));
    // -sess: HA1 takes the nonces too.
    c.algorithm = "sha-256-sess";
    c.qop = {"auth"};
    in.cnonce = "cn";
    in.nc = 2;
    const std::string sess = sha256_hex(sha256_hex("u:r:p") + ":n:cn");
    EXPECT_EQ(digest_response(c, in),
              sha256_hex(sess + ":n:00000002:cn:auth:" + sha256_hex("REGISTER:sip:example.test")));
    // What cannot be answered.
    struct Bad {
        std::string algorithm;
        std::vector<std::string> qop;
    };
    for (const Bad& b : {Bad{"SHA-512-256", {"auth"}}, Bad{"AKAv1-MD5", {}}, Bad{"MD5", {"auth-int"}}}) {
        c.algorithm = b.algorithm;
        c.qop = b.qop;
        EXPECT_FALSE(digest_response(c, in)) << b.algorithm;
    }
    // A line break in what the server sent never reaches our header.
    c.algorithm = "MD5";
    c.qop = {};
    c.nonce = "n\r\nX-Injected: 1";
    EXPECT_FALSE(authorization_value(c, in));
}

TEST(SipDigest, AuthorizationHeader) {
    DigestChallenge c = rfc7616("SHA-256");
    DigestInput in = mufasa();
    in.user = "Mu\"fa\\sa";
    const auto v = authorization_value(c, in);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "Digest username=\"Mu\\\"fa\\\\sa\", realm=\"http-auth@example.org\", "
                  "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", uri=\"/dir/index.html\", response=\"" +
                      *digest_response(c, in) +
                      "\", algorithm=SHA-256, qop=auth, nc=00000001, "
                      "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
                      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
}

TEST(SipDigest, SafeWords) {
    for (const char* ok : {"alice", "1001", "example.test", "a.b-c_d+e", "host:5060"})
        EXPECT_TRUE(safe_sip_word(ok)) << ok;
    for (const char* bad : {"", "al ice", "a\r\nb", "a\"b", "a<b>", "a@b", "a\\b", "\x7f"})
        EXPECT_FALSE(safe_sip_word(bad)) << bad;
    EXPECT_FALSE(safe_sip_word(std::string(257, 'a')));
}

} // namespace
} // namespace corvane::sip
