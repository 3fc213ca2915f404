// The metrics endpoint against clients that mean harm or misbehave, over real TLS on loopback:
// connections torn down after the handshake must not end the monitor (started with SIGPIPE at
// its default), handshake and wrong-password floods must leave the scraper served, a refusal must
// take as long for a user that does not exist as for one that does, and credentials are compared
// byte for byte. Floods come from other loopback addresses than the scraper's (127.0.0.2, .3), as
// they would from other machines; each lasts 10 s.
#include "app/metrics/http_request.h"
#include "app/metrics/metrics_endpoint.h"
#include "metrics/metrics_clients.h"
#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* SCRAPER = "127.0.0.1";
constexpr const char* HANDSHAKE_FLOOD = "127.0.0.2";
constexpr const char* PASSWORD_FLOOD = "127.0.0.3";

// A certificate and key for 127.0.0.1 in dir/tls, and a web config with them and `users`.
bool write_tls_config(const test::TempDir& dir, const std::string& users, const std::string& extra = {}) {
    std::filesystem::create_directory(dir.file("tls"));
    const auto cert =
        test::shell("cd " + dir.path().string() +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                    "-keyout tls/server.key -out tls/server.crt 2>&1");
    std::ofstream(dir.file("web.yml"))
        << "tls_server_config:\n  cert_file: tls/server.crt\n  key_file: tls/server.key\n"
        << extra << "basic_auth_users:\n"
        << users;
    return cert.rc == 0;
}

// A started corvane-cli, ended (SIGTERM) and reaped with the test however it ends.
struct Monitor {
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;
    ~Monitor() { stop(); }
    bool alive() {
        if (reaped)
            return false;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            reaped = true;
        return !reaped;
    }
    void stop() {
        if (pid <= 0 || reaped)
            return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        reaped = true;
    }
};

// Starts `args` with SIGPIPE (and every other signal) at its default disposition, whatever the
// test's own, output to `log`.
pid_t spawn_with_default_signals(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return rc == 0 ? pid : -1;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The legitimate scraper's record while something else goes on.
struct Scrapes {
    int asked = 0;
    int served = 0;
    std::vector<double> seconds; // of every scrape, served or not
    double served_share() const { return asked ? static_cast<double>(served) / asked : 0; }
};

// Scrapes with the right password every 100 ms while `running`.
Scrapes scrape_while(const std::atomic<bool>& running, int port, SSL_CTX* tls, const std::string& auth) {
    Scrapes s;
    while (running) {
        const auto asked = Clock::now();
        const test::Reply r = test::exchange(SCRAPER, port, tls, test::get_metrics(auth), 10s);
        s.seconds.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
        ++s.asked;
        if (r.status == 200 && r.text.find("corvane_build_info") != std::string::npos)
            ++s.served;
        std::this_thread::sleep_for(100ms);
    }
    return s;
}

// Runs `flood` on `threads` threads for 10 s with the scraper beside them.
template <typename Flood>
Scrapes beside_a_flood(int threads, Flood flood, int port, SSL_CTX* tls, const std::string& auth) {
    std::atomic<bool> running{true};
    std::vector<std::thread> flooders;
    for (int i = 0; i < threads; ++i)
        flooders.emplace_back([&, i] {
            for (long n = 0; running; ++n)
                flood(i, n);
        });
    std::thread scraper;
    Scrapes scrapes;
    scraper = std::thread([&] { scrapes = scrape_while(running, port, tls, auth); });
    std::this_thread::sleep_for(10s);
    running = false;
    scraper.join();
    for (auto& t : flooders)
        t.join();
    return scrapes;
}

void print(const char* what, const Scrapes& s) {
    std::printf("%s: %d/%d scrapes served (%.1f %%), p50 %.3f s, p95 %.3f s, max %.3f s\n", what, s.served,
                s.asked, 100 * s.served_share(), test::quantile(s.seconds, 0.5),
                test::quantile(s.seconds, 0.95), test::quantile(s.seconds, 1));
}

TEST(MetricsUnderAttack, TlsTeardownsAndFloodsLeaveTheMonitorServingItsScraper) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Cost 10, as the exporters' documentation suggests: tens of milliseconds a check.
    ASSERT_TRUE(write_tls_config(dir, "  prometheus: '" + test::bcrypt_hash("scrape", 10) + "'\n"));
    Monitor monitor;
    monitor.pid = spawn_with_default_signals(
        {"env", "-u", "APPDATA", "-u", "XDG_CONFIG_HOME", "HOME=" + dir.path().string(), CORVANE_CLI_PATH,
         "monitor", "127.0.0.1", "--interval", "0.2", "--duration", "600", "--metrics-listen", "127.0.0.1:0",
         "--web.config.file", dir.file("web.yml")},
        dir.file("monitor.log"));
    ASSERT_GT(monitor.pid, 0);
    int port = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::smatch m;
            const std::string log = file_text(dir.file("monitor.log"));
            if (std::regex_search(log, m,
                                  std::regex("Serving metrics at https://127\\.0\\.0\\.1:([0-9]+)/metrics")))
                port = std::stoi(m[1]);
            return port > 0 || !monitor.alive();
        },
        30s));
    ASSERT_GT(port, 0) << file_text(dir.file("monitor.log"));
    const auto tls = test::client_tls();
    ASSERT_TRUE(tls);
    const std::string auth = test::basic_header("prometheus", "scrape");
    ASSERT_EQ(test::exchange(SCRAPER, port, tls.get(), test::get_metrics(auth)).status, 200);

    // Handshakes then a close or a reset, and requests reset before their answer is read: each
    // leaves the server writing to a connection that is gone.
    int completed = 0;
    for (int i = 0; i < 100; ++i)
        completed += test::handshake_only(SCRAPER, port, tls.get(), i % 2 == 1);
    for (int i = 0; i < 50; ++i) {
        const int fd = test::connect_from(SCRAPER, port, 5s);
        if (fd < 0)
            break; // the monitor is gone: said below
        SSL* ssl = SSL_new(tls.get());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            const std::string request = test::get_metrics(auth);
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        }
        SSL_free(ssl);
        test::reset(fd);
    }
    EXPECT_EQ(completed, 100);
    ASSERT_TRUE(monitor.alive()) << "status " << monitor.status << "\n" << file_text(dir.file("monitor.log"));
    EXPECT_EQ(test::exchange(SCRAPER, port, tls.get(), test::get_metrics(auth)).status, 200);

    // Four threads doing nothing but handshakes, half of them ended by a reset.
    std::atomic<long> handshakes{0};
    const Scrapes during_handshakes = beside_a_flood(
        4,
        [&](int, long n) {
            if (test::handshake_only(HANDSHAKE_FLOOD, port, tls.get(), n % 2 == 1))
                ++handshakes;
        },
        port, tls.get(), auth);
    std::printf("handshake flood: %ld handshakes in 10 s\n", handshakes.load());
    print("beside the handshake flood", during_handshakes);
    ASSERT_TRUE(monitor.alive()) << "status " << monitor.status << "\n" << file_text(dir.file("monitor.log"));
    EXPECT_GE(during_handshakes.served_share(), 0.9);
    EXPECT_LE(test::quantile(during_handshakes.seconds, 0.95), 2.0);

    // 64 clients sending a password that is wrong, each time another.
    std::atomic<long> refused{0}, turned_away{0};
    const Scrapes during_passwords = beside_a_flood(
        64,
        [&](int i, long n) {
            const auto r =
                test::exchange(PASSWORD_FLOOD, port, tls.get(),
                               test::get_metrics(test::basic_header(
                                   "prometheus", "guess-" + std::to_string(i) + "-" + std::to_string(n))),
                               15s);
            if (r.status == 401)
                ++refused;
            else if (r.status == 503)
                ++turned_away;
        },
        port, tls.get(), auth);
    std::printf("password flood: %ld refused (401), %ld turned away (503) in 10 s\n", refused.load(),
                turned_away.load());
    print("beside the password flood", during_passwords);
    ASSERT_TRUE(monitor.alive()) << "status " << monitor.status << "\n" << file_text(dir.file("monitor.log"));
    EXPECT_GT(refused.load(), 0);
    EXPECT_GE(during_passwords.served_share(), 0.9);
    EXPECT_LE(test::quantile(during_passwords.seconds, 0.5), 0.25);

    // It ends as asked, with its final tables.
    monitor.stop();
    EXPECT_TRUE(WIFEXITED(monitor.status)) << "status " << monitor.status;
    EXPECT_EQ(WEXITSTATUS(monitor.status), 0);
}

// The endpoint in this process over plain HTTP with one user; its port.
struct Endpoint {
    test::TempDir dir;
    std::unique_ptr<MetricsEndpoint> endpoint;
    int port = 0;
    explicit Endpoint(const std::string& users) {
        std::ofstream(dir.file("web.yml")) << "basic_auth_users:\n" << users;
        MetricsConfig config;
        config.web_config_file = dir.file("web.yml");
        MetricsStart started = start_metrics_endpoint("127.0.0.1:0", config);
        endpoint = std::move(started.endpoint);
        if (endpoint) {
            const std::string url = endpoint->url();
            port = std::stoi(url.substr(url.rfind(':') + 1));
        }
    }
};

double seconds_to_answer(int port, const std::string& request, int* status = nullptr) {
    const auto asked = Clock::now();
    const test::Reply r = test::exchange(SCRAPER, port, nullptr, request);
    if (status)
        *status = r.status;
    return std::chrono::duration<double>(Clock::now() - asked).count();
}

TEST(MetricsUnderAttack, AWrongPasswordTakesAsLongForAnUnknownUserAsForAKnownOne) {
    Endpoint e("  prometheus: '" + test::bcrypt_hash("right", 9) + "'\n");
    ASSERT_TRUE(e.endpoint);
    std::vector<double> known, unknown;
    for (int i = 0; i < 9; ++i) {
        // Each password new, so that no verdict is remembered.
        int status_known = 0, status_unknown = 0;
        known.push_back(seconds_to_answer(
            e.port, test::get_metrics(test::basic_header("prometheus", "wrong" + std::to_string(i))),
            &status_known));
        unknown.push_back(seconds_to_answer(
            e.port, test::get_metrics(test::basic_header("nobody" + std::to_string(i), "wrong")),
            &status_unknown));
        EXPECT_EQ(status_known, 401);
        EXPECT_EQ(status_unknown, 401);
    }
    const double k = test::quantile(known, 0.5), u = test::quantile(unknown, 0.5);
    std::printf("a wrong password: %.4f s for a known user, %.4f s for an unknown one (medians of 9)\n", k,
                u);
    EXPECT_LE(k, 3 * u);
    EXPECT_LE(u, 3 * k);
    // A verdict is remembered, a refusal too: asked again, it is answered without bcrypt.
    const double again = seconds_to_answer(e.port, test::get_metrics(test::basic_header("nobody0", "wrong")));
    EXPECT_LT(again, u);
}

TEST(MetricsUnderAttack, CredentialsAreTheExactBytesSent) {
    Endpoint e("  prometheus: '" + test::bcrypt_hash("right") + "'\n  'odd user': '" +
               test::bcrypt_hash("pw") + "'\n");
    ASSERT_TRUE(e.endpoint);
    const std::string right = test::base64("prometheus:right");
    struct Case {
        std::string authorization; // the header's whole line
        int status;
    } cases[] = {
        {"Authorization: Basic " + right + "\r\n", 200},
        {"authorization: bAsIc   " + right + "\r\n", 200},
        {test::basic_header("odd user", "pw"), 200},
        {test::basic_header("prometheus", std::string("right\0", 6)), 401},
        {test::basic_header("prometheus", std::string("right\0anything", 14)), 401},
        {test::basic_header(std::string("prometheus\0", 11), "right"), 401},
        {"Authorization: Basic " + right + "garbage\r\n", 401},
        {"Authorization: Basic " + test::base64("prometheus:righ") + "dA==\r\n",
         200},                                               // whole quads: the same text
        {"Authorization: Basic " + right + "dA==\r\n", 401}, // padding inside
        {"Authorization: Basic " + right.substr(0, right.size() - 1) + "\r\n", 401},
        {"Authorization: Bearer " + right + "\r\n", 401},
        {"Authorization: Basic" + right + "\r\n", 401},
        {test::basic_header("prometheus", "right" + std::string(72, 'x')), 401},
        {test::basic_header("prometheus", "wrong"), 401},
        {"", 401},
    };
    for (const auto& c : cases) {
        int status = 0;
        seconds_to_answer(e.port, test::get_metrics(c.authorization), &status);
        EXPECT_EQ(status, c.status) << c.authorization;
    }
}

TEST(MetricsUnderAttack, ARequestWithBareLineFeedsIsAnsweredAtOnce) {
    Endpoint e("  prometheus: '" + test::bcrypt_hash("right") + "'\n");
    ASSERT_TRUE(e.endpoint);
    int status = 0;
    const double took = seconds_to_answer(e.port,
                                          "GET /metrics HTTP/1.1\nHost: 127.0.0.1\nConnection: close\n" +
                                              std::string("Authorization: Basic ") +
                                              test::base64("prometheus:right") + "\n\n",
                                          &status);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, 2.0);
}

TEST(MetricsRequest, AuthorizationValuesAndRoutes) {
    struct Auth {
        std::string value;
        std::optional<Credentials> credentials;
    } auths[] = {
        {"Basic " + test::base64("a:b"), Credentials{"a", "b"}},
        {"BASIC\t" + test::base64("a:b:c"), Credentials{"a", "b:c"}},
        {"Basic " + test::base64(":"), Credentials{"", ""}},
        {"Basic " + test::base64(std::string("a\0:b\0", 5)),
         Credentials{std::string("a\0", 2), std::string("b\0", 2)}},
        {"Basic " + test::base64("ab"), std::nullopt},
        {"Basic YTpi", Credentials{"a", "b"}},
        {"Basic YTpi=", std::nullopt},
        {"Basic YTpiYw=", std::nullopt},
        {"Basic YTpiYw==", Credentials{"a", "bc"}},
        {"Basic YTpiYx==", std::nullopt}, // bits after the last byte
        {"Basic YTpiYw==YTpi", std::nullopt},
        {"Basic YTpi YTpi", std::nullopt},
        {"Basic ", std::nullopt},
        {"Basic", std::nullopt},
        {"Digest YTpi", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& a : auths)
        EXPECT_EQ(basic_credentials(a.value), a.credentials) << a.value;
    struct Path {
        const char* method;
        const char* path;
        Route route;
    } paths[] = {
        {"GET", "/metrics", Route::metrics},
        {"HEAD", "/metrics", Route::metrics},
        {"GET", "/metrics?x=1", Route::metrics},
        {"GET", "/metrics/", Route::not_found},
        {"GET", "/", Route::not_found},
        {"GET", "/METRICS", Route::not_found},
        {"get", "/metrics", Route::method_not_allowed},
        {"POST", "/metrics", Route::method_not_allowed},
    };
    for (const auto& p : paths)
        EXPECT_EQ(route_request(p.method, p.path), p.route) << p.method << " " << p.path;
}

} // namespace
} // namespace corvane
