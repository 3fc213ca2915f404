// The endpoint over real HTTP(S) on loopback: it serves what was published last, clients that
// stall hold up nobody else, TLS and basic authentication follow the web configuration file, and
// an address already in use is a failure value.
#include "app/metrics/metrics_endpoint.h"
#include "app/metrics/web_config.h"
#include "core/enrichment/http_get.h"
#include "support/common/analysis_support.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <crypt.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {
namespace {

// A connected TCP client of 127.0.0.1:port that has sent `bytes`; closed at the end.
struct StalledClient {
    int fd = -1;
    StalledClient(int port, const std::string& bytes) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::send(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            fd = -1;
        }
    }
    ~StalledClient() {
        if (fd >= 0)
            ::close(fd);
    }
};

int port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1));
}

MetricsSnapshot one_alert(std::uint64_t fired) {
    MetricsSnapshot s;
    s.alerts = {{"192.0.2.9 [1]", "icmp", fired}};
    return s;
}

TEST(MetricsEndpoint, StalledScrapersHoldUpNeitherPublishingNorOtherScrapes) {
    MetricsStart started = start_metrics_endpoint("127.0.0.1:0");
    ASSERT_TRUE(started.endpoint) << started.error;
    const std::string url = started.endpoint->url();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const int port = port_of(url);
    auto sink = started.endpoint->sink();

    // Fifty clients connect and say nothing, fifty stop halfway through their requests, and some
    // ask and never read the answer.
    std::vector<std::unique_ptr<StalledClient>> stalled;
    for (int i = 0; i < 50; ++i) {
        stalled.push_back(std::make_unique<StalledClient>(port, ""));
        stalled.push_back(std::make_unique<StalledClient>(
            port, i % 2 ? "GET /metr" : "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    for (int i = 0; i < 5; ++i)
        stalled.push_back(
            std::make_unique<StalledClient>(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (const auto& c : stalled)
        ASSERT_GE(c->fd, 0);

    for (std::uint64_t fired = 1; fired <= 3; ++fired) {
        sink->publish(std::make_shared<const MetricsSnapshot>(one_alert(fired)));
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = http_get(url, 3.0);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(reply);
        EXPECT_LT(took, std::chrono::seconds(1));
        EXPECT_EQ(reply->status, 200);
        EXPECT_NE(reply->body.find("corvane_alerts_total{target=\"192.0.2.9 [1]\",kind=\"icmp\"} " +
                                   std::to_string(fired) + "\n"),
                  std::string::npos)
            << reply->body;
        EXPECT_NE(reply->body.find("corvane_build_info{version=\"" CORVANE_VERSION "\""), std::string::npos);
    }
}

TEST(MetricsEndpoint, AnAddressInUseIsReportedNotThrown) {
    MetricsStart first = start_metrics_endpoint("127.0.0.1:0");
    ASSERT_TRUE(first.endpoint) << first.error;
    const std::string taken = "127.0.0.1:" + std::to_string(port_of(first.endpoint->url()));
    MetricsStart second = start_metrics_endpoint(taken);
    EXPECT_FALSE(second.endpoint);
    EXPECT_EQ(second.error.rfind("Metrics endpoint: cannot listen on " + taken + ": ", 0), 0u)
        << second.error;
    const MetricsStart malformed = start_metrics_endpoint("192.0.2.1:port");
    EXPECT_FALSE(malformed.endpoint);
    EXPECT_EQ(malformed.error,
              "Metrics endpoint: not a PORT or HOST:PORT with an IPv4 address or a bracketed IPv6 "
              "address: '192.0.2.1:port'");
}

TEST(MetricsEndpoint, ServesOnIpv6LoopbackAndAnswersOnlyGetOfMetrics) {
    MetricsStart started = start_metrics_endpoint("[::1]:0");
    ASSERT_TRUE(started.endpoint) << started.error;
    const std::string url = started.endpoint->url();
    ASSERT_EQ(url.rfind("http://[::1]:", 0), 0u) << url;
    started.endpoint->sink()->publish(std::make_shared<const MetricsSnapshot>(one_alert(4)));
    const std::string base = url.substr(0, url.rfind('/'));
    struct Case {
        const char* curl_args;
        const char* path;
        const char* status;
        const char* body_has;
    } cases[] = {
        {"", "/metrics", "200", "kind=\"icmp\"} 4\n"},
        {"", "/metrics?x=1", "200", "corvane_build_info"},
        {"", "/", "404", "/metrics"},
        {"-X POST", "/metrics", "405", ""},
        {"-I", "/metrics", "200", "text/plain; version=0.0.4"},
    };
    for (const auto& c : cases) {
        const auto r =
            test::shell(std::string("curl -sS -g -i -m 10 ") + c.curl_args + " '" + base + c.path + "'");
        EXPECT_EQ(r.rc, 0) << c.curl_args << " " << c.path << ": " << r.output;
        EXPECT_EQ(r.output.substr(0, 12), std::string("HTTP/1.1 ") + c.status)
            << c.curl_args << " " << c.path;
        EXPECT_NE(r.output.find(c.body_has), std::string::npos)
            << c.curl_args << " " << c.path << ": " << r.output;
    }
}

// The value of the unlabelled sample `name` in an exposition; NaN when absent.
double sample(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + name.size() + 2));
}

TEST(MetricsEndpoint, AScrapeCarriesTheProcessFiguresAndPassesPromtool) {
    MetricsStart started = start_metrics_endpoint("127.0.0.1:0");
    ASSERT_TRUE(started.endpoint) << started.error;
    started.endpoint->sink()->publish(std::make_shared<const MetricsSnapshot>(one_alert(1)));
    const auto reply = http_get(started.endpoint->url(), 10.0);
    ASSERT_TRUE(reply);
    const double now = static_cast<double>(std::time(nullptr));
    struct Case {
        const char* name;
        double low, high;
    } cases[] = {
        {"process_start_time_seconds", now - 600, now + 1},
        {"process_cpu_seconds_total", 0, 600},
        {"process_resident_memory_bytes", 1 << 20, 1e10},
        {"process_virtual_memory_bytes", 1 << 20, 1e16}, // sanitizers reserve terabytes
        {"process_open_fds", 4, 1e5}, // at least the standard three and the listening socket
        {"process_max_fds", 4, 1e9},
    };
    for (const auto& c : cases) {
        const double value = sample(reply->body, c.name);
        EXPECT_GE(value, c.low) << c.name;
        EXPECT_LE(value, c.high) << c.name;
    }
    EXPECT_NE(reply->body.find("corvane_build_info{version=\"" CORVANE_VERSION
                               "\",revision=\"" CORVANE_REVISION "\"} 1\n"),
              std::string::npos);
    if (test::shell("command -v promtool").rc != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::ofstream(dir.file("scrape.prom")) << reply->body;
    const auto lint = test::shell("promtool check metrics < " + dir.file("scrape.prom"));
    EXPECT_EQ(lint.rc, 0) << lint.output;
    EXPECT_EQ(lint.output, "");
}

// A bcrypt hash of `password` as htpasswd writes it ($2y$), at the lowest cost.
std::string bcrypt_hash(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt))
        return {};
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.c_str(), salt, data.get());
    return hash ? hash : "";
}

TEST(MetricsEndpoint, TlsAndBasicAuthenticationFromTheWebConfigFile) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::create_directory(dir.file("tls"));
    const auto cert =
        test::shell("cd " + dir.path().string() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                    "-keyout tls/server.key -out tls/server.crt");
    ASSERT_EQ(cert.rc, 0) << cert.output;
    const std::string hash = bcrypt_hash("s3cret:with colon");
    ASSERT_EQ(hash.rfind("$2y$04$", 0), 0u) << hash;
    // Relative paths are read from the configuration file's folder.
    std::ofstream(dir.file("web.yml"))
        << "tls_server_config:\n  cert_file: tls/server.crt\n  key_file: " << dir.file("tls/server.key")
        << "\nbasic_auth_users:\n  prometheus: '" << hash << "'\n  other: " << bcrypt_hash("other") << "\n";

    MetricsConfig config;
    config.web_config_file = dir.file("web.yml");
    MetricsStart started = start_metrics_endpoint("127.0.0.1:0", config);
    ASSERT_TRUE(started.endpoint) << started.error;
    const std::string url = started.endpoint->url();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    started.endpoint->sink()->publish(std::make_shared<const MetricsSnapshot>(one_alert(7)));

    const std::string tls_url = "https://localhost:" + std::to_string(port_of(url)) + "/metrics";
    struct Case {
        std::string curl_args;
        std::string status; // "000": no HTTP answer at all
    } cases[] = {
        {"--cacert tls/server.crt -u 'prometheus:s3cret:with colon'", "200"},
        {"--cacert tls/server.crt -u 'prometheus:s3cret:with colon'", "200"}, // the verified password again
        {"--cacert tls/server.crt -u 'other:other'", "200"},
        {"--cacert tls/server.crt", "401"},
        {"--cacert tls/server.crt -u 'prometheus:s3cret'", "401"},
        {"--cacert tls/server.crt -u 'other:s3cret:with colon'", "401"},
        {"--cacert tls/server.crt -u 'nobody:other'", "401"},
        // An unknown certificate is refused by the client; plain HTTP gets no answer.
        {"-u 'other:other'", "000"},
    };
    for (const auto& c : cases) {
        const auto r =
            test::shell("cd " + dir.path().string() + " && curl -s -m 10 -o body -w '%{http_code}' " +
                        c.curl_args + " " + tls_url);
        EXPECT_EQ(r.output, c.status) << c.curl_args;
        if (c.status == "200") {
            EXPECT_NE(test::shell("cat " + dir.file("body")).output.find("kind=\"icmp\"} 7\n"),
                      std::string::npos);
        }
    }
    const auto plain = test::shell("curl -s -m 10 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                   std::to_string(port_of(url)) + "/metrics");
    EXPECT_EQ(plain.output, "000");
    EXPECT_NE(plain.rc, 0);
}

TEST(MetricsEndpoint, WebConfigFilesThatCannotBeAppliedAreRefusedWithTheReason) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string hash = bcrypt_hash("pw");
    struct Case {
        std::string yaml;
        std::string error; // empty: read; else what the error ends with
    } cases[] = {
        {"", ""},
        {"basic_auth_users:\n  alice: " + hash + "\n", ""},
        {"tls_server_config:\n  cert_file: a.crt\n", "tls_server_config needs both cert_file and key_file"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_auth_type: "
         "RequireAndVerifyClientCert\n",
         "tls_server_config.client_auth_type needs client_ca_file"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_auth_type: Always\n",
         "tls_server_config.client_auth_type 'Always' is none of NoClientCert, RequestClientCert, "
         "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_ca_file: ca.crt\n  "
         "client_auth_type: VerifyClientCertIfGiven\n  min_version: TLS13\n  cipher_suites: "
         "[TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n  curve_preferences: [X25519]\n  "
         "prefer_server_cipher_suites: false\n",
         ""},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  min_version: TLS14\n",
         "tls_server_config.min_version 'TLS14' is none of TLS10, TLS11, TLS12, TLS13"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  min_version: TLS13\n  max_version: "
         "TLS12\n",
         "tls_server_config.min_version is above max_version"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  cipher_suites: "
         "[TLS_RSA_WITH_RC4_128_SHA]\n",
         "tls_server_config.cipher_suites: 'TLS_RSA_WITH_RC4_128_SHA' is not a cipher suite served here"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  curve_preferences: [CurveP224]\n",
         "tls_server_config.curve_preferences: 'CurveP224' is none of CurveP256, CurveP384, CurveP521, "
         "X25519"},
        {"tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n  client_allowed_sans: [x]\n",
         "tls_server_config.client_allowed_sans is not supported"},
        {"http_server_config:\n  http2: false\n  headers:\n    x-frame-options: deny\n", ""},
        {"http_server_config:\n  http2: true\n",
         "http_server_config.http2: HTTP/2 is not served (HTTP/1.1 only); set it to false or leave it out"},
        {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n",
         "http_server_config.headers: 'Set-Cookie' is not one of the headers that can be set"},
        {"http_server_config:\n  keep_alive: false\n", "http_server_config.keep_alive is not supported"},
        {"rate_limit:\n  interval: 1s\n", "rate_limit is not supported"},
        // A cost this high would stall start-up (and every first scrape) for hours.
        {"basic_auth_users:\n  alice: '$2y$24$" + hash.substr(7) + "'\n",
         "the hash of user 'alice' has bcrypt cost 24, above the 17 accepted"},
        {"basic_auth_users:\n  alice: plaintext\n",
         "the hash of user 'alice' is not a bcrypt hash ($2y$...)"},
        {"basic_auth_users:\n  alice: '$2y$10$short'\n",
         "the hash of user 'alice' is not a valid bcrypt hash"},
        {"basic_auth_users:\n  'a:b': " + hash + "\n", "user name 'a:b' is empty or holds ':'"},
        {"basic_auth_users: [alice]\n", "basic_auth_users must be a mapping of user names to bcrypt hashes"},
        {"- just a list\n", "not a mapping of settings"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir.file("web.yml")) << c.yaml;
        const WebConfigRead read = read_web_config(dir.file("web.yml"));
        if (c.error.empty()) {
            EXPECT_EQ(read.error, "") << c.yaml;
        } else {
            EXPECT_EQ(read.error, "Web config " + dir.file("web.yml") + ": " + c.error) << c.yaml;
        }
    }
    EXPECT_EQ(read_web_config(dir.file("none.yml")).error,
              "Web config " + dir.file("none.yml") + ": no such file");
    std::ofstream(dir.file("bad.yml")) << "tls_server_config: [unclosed\n";
    EXPECT_NE(read_web_config(dir.file("bad.yml")).error.find("Web config "), std::string::npos);

    // A configuration whose files cannot be loaded stops the endpoint from starting.
    std::ofstream(dir.file("web.yml"))
        << "tls_server_config:\n  cert_file: missing.crt\n  key_file: missing.key\n";
    MetricsConfig config;
    config.web_config_file = dir.file("web.yml");
    const MetricsStart started = start_metrics_endpoint("127.0.0.1:0", config);
    EXPECT_FALSE(started.endpoint);
    EXPECT_NE(started.error.find(dir.file("missing.crt")), std::string::npos) << started.error;

    // The password check itself.
    EXPECT_TRUE(bcrypt_matches(hash, "pw"));
    for (const std::string& wrong :
         std::vector<std::string>{"", "pW", "pw ", "pwpw", std::string("pw\0", 3), std::string("pw\0x", 4)})
        EXPECT_FALSE(bcrypt_matches(hash, wrong)) << wrong;
    // bcrypt reads 72 bytes: a longer password would match whatever follows them.
    const std::string long_password(72, 'a');
    const std::string long_hash = bcrypt_hash(long_password);
    EXPECT_TRUE(bcrypt_matches(long_hash, long_password));
    EXPECT_FALSE(bcrypt_matches(long_hash, long_password + "b"));
    EXPECT_FALSE(bcrypt_matches("pw", "pw"));
}

} // namespace
} // namespace corvane
