// What the web config file asks of the endpoint beyond a certificate and users, over real TLS on
// loopback with curl (OpenSSL) as the client: client certificates by client_auth_type, TLS
// versions and cipher suites, the configured headers, and a file changed while serving.
#include "app/metrics/metrics_endpoint.h"
#include "metrics/metrics_clients.h"
#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A CA, a server certificate for 127.0.0.1 and a client certificate both signed by it, and a
// client certificate of its own (self-signed), in dir.
bool make_certificates(const test::TempDir& dir) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const auto r =
        test::shell("cd " + dir.path().string() + " && set -e; openssl req -x509 " + ec +
                    " -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt; "
                    "openssl req " +
                    ec +
                    " -subj /CN=localhost -keyout server.key -out server.csr; "
                    "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext; "
                    "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile server.ext "
                    "-out server.crt; "
                    "openssl req " +
                    ec +
                    " -subj /CN=scraper -keyout client.key -out client.csr; "
                    "printf 'extendedKeyUsage=clientAuth\\n' > client.ext; "
                    "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                    "-extfile client.ext "
                    "-out client.crt; "
                    "openssl req -x509 " +
                    ec + " -days 2 -subj /CN=stranger -keyout stranger.key -out stranger.crt 2>&1");
    return r.rc == 0;
}

struct Served {
    std::unique_ptr<MetricsEndpoint> endpoint;
    std::string error;
    int port = 0;
};

Served serve(const std::string& web_file, std::function<void(const std::string&)> log = {}) {
    MetricsConfig config;
    config.web_config_file = web_file;
    config.log = std::move(log);
    MetricsStart started = start_metrics_endpoint("127.0.0.1:0", config);
    Served s{std::move(started.endpoint), started.error, 0};
    if (s.endpoint) {
        const std::string url = s.endpoint->url();
        s.port = std::stoi(url.substr(url.rfind(':') + 1));
    }
    return s;
}

// curl's HTTP status for https://127.0.0.1:port/metrics ("000": no HTTP answer).
std::string curl_status(const test::TempDir& dir, int port, const std::string& args) {
    return test::shell("cd " + dir.path().string() +
                       " && curl -s -m 10 -o /dev/null -w '%{http_code}' --cacert ca.crt " + args +
                       " https://127.0.0.1:" + std::to_string(port) + "/metrics")
        .output;
}

TEST(MetricsWebConfig, ClientCertificatesAsClientAuthTypeAsks) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(make_certificates(dir));
    const std::string ca_signed = "--cert client.crt --key client.key";
    const std::string stranger = "--cert stranger.crt --key stranger.key";
    struct Case {
        const char* mode;
        std::string none, signed_, strange; // the status without a certificate, with the CA's, with another
    } cases[] = {
        {"RequestClientCert", "200", "200", "200"},
        {"RequireAnyClientCert", "403", "200", "200"},
        {"VerifyClientCertIfGiven", "200", "200", "403"},
        {"RequireAndVerifyClientCert", "403", "200", "403"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file("web.yml"))
            << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            << "  client_ca_file: ca.crt\n  client_auth_type: " << c.mode << "\n";
        const Served s = serve(dir.file("web.yml"));
        ASSERT_TRUE(s.endpoint) << s.error;
        EXPECT_EQ(curl_status(dir, s.port, ""), c.none) << c.mode;
        EXPECT_EQ(curl_status(dir, s.port, ca_signed), c.signed_) << c.mode;
        EXPECT_EQ(curl_status(dir, s.port, stranger), c.strange) << c.mode;
    }
}

TEST(MetricsWebConfig, TlsVersionsAndCipherSuites) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(make_certificates(dir));
    struct Case {
        std::string tls; // lines under tls_server_config
        std::string curl_args;
        std::string status;
    } cases[] = {
        {"", "--tls-max 1.2", "200"},
        {"", "--tlsv1.3", "200"},
        {"", "--tls-max 1.1", "000"}, // TLS 1.2 at the least, as the exporters' default
        {"  min_version: TLS13\n", "--tls-max 1.2", "000"},
        {"  min_version: TLS13\n", "", "200"},
        {"  max_version: TLS12\n", "--tlsv1.3", "000"},
        {"  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n",
         "--ciphers ECDHE-ECDSA-AES256-GCM-SHA384", "200"},
        {"  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n",
         "--ciphers ECDHE-ECDSA-AES128-GCM-SHA256", "000"},
        {"  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n",
         "--ciphers ECDHE-ECDSA-CHACHA20-POLY1305", "000"},
        {"  curve_preferences: [CurveP384]\n", "--curves P-384", "200"},
        {"  curve_preferences: [CurveP384]\n", "--curves X25519", "000"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file("web.yml"))
            << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
            << c.tls;
        const Served s = serve(dir.file("web.yml"));
        ASSERT_TRUE(s.endpoint) << s.error;
        EXPECT_EQ(curl_status(dir, s.port, c.curl_args), c.status) << c.tls << c.curl_args;
    }
}

TEST(MetricsWebConfig, ConfiguredHeadersGoWithEveryAnswer) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::ofstream(dir.file("web.yml")) << "http_server_config:\n  headers:\n    x-frame-options: deny\n"
                                          "    Strict-Transport-Security: max-age=31536000\n"
                                          "basic_auth_users:\n  prometheus: '"
                                       << test::bcrypt_hash("pw") << "'\n";
    const Served s = serve(dir.file("web.yml"));
    ASSERT_TRUE(s.endpoint) << s.error;
    for (const std::string& auth : {test::basic_header("prometheus", "pw"), std::string()}) {
        const test::Reply r = test::exchange("127.0.0.1", s.port, nullptr, test::get_metrics(auth));
        EXPECT_EQ(r.status, auth.empty() ? 401 : 200);
        EXPECT_NE(r.text.find("\r\nX-Frame-Options: deny\r\n"), std::string::npos) << r.text.substr(0, 400);
        EXPECT_NE(r.text.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos);
    }
}

TEST(MetricsWebConfig, AChangedFileIsAppliedWhileServingAndABrokenOneIsNot) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(make_certificates(dir));
    const auto users = [](const std::string& password) {
        return "basic_auth_users:\n  prometheus: '" + test::bcrypt_hash(password) + "'\n";
    };
    std::ofstream(dir.file("web.yml")) << users("first");
    std::mutex mutex;
    std::vector<std::string> lines;
    const Served s = serve(dir.file("web.yml"), [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    ASSERT_TRUE(s.endpoint) << s.error;
    const auto status = [&](const std::string& password, SSL_CTX* tls = nullptr) {
        return test::exchange("127.0.0.1", s.port, tls,
                              test::get_metrics(test::basic_header("prometheus", password)))
            .status;
    };
    const auto logged = [&](const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    ASSERT_EQ(status("first"), 200);

    // A new password replaces the old one.
    std::ofstream(dir.file("web.yml")) << users("second");
    EXPECT_TRUE(test::wait_until([&] { return status("second") == 200; }, 20s));
    EXPECT_EQ(status("first"), 401);
    EXPECT_TRUE(logged("Metrics endpoint: web config " + dir.file("web.yml") + " read again and applied"));

    // A file that cannot be applied is said once, and the settings before it still serve.
    std::ofstream(dir.file("web.yml")) << "basic_auth_users:\n  prometheus: plaintext\n";
    EXPECT_TRUE(test::wait_until([&] { return logged("(the settings before it still apply)"); }, 20s));
    EXPECT_TRUE(logged("Metrics endpoint: Web config " + dir.file("web.yml") +
                       ": the hash of user 'prometheus' is not a bcrypt hash ($2y$...)"));
    EXPECT_EQ(status("second"), 200);

    // From plain HTTP to TLS on the same port.
    std::ofstream(dir.file("web.yml"))
        << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        << users("third");
    const auto tls = test::client_tls();
    ASSERT_TRUE(tls);
    EXPECT_TRUE(test::wait_until([&] { return status("third", tls.get()) == 200; }, 20s));
    EXPECT_EQ(status("third"), 0);
}

} // namespace
} // namespace corvane
