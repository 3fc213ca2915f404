// The endpoint over real HTTP on loopback: it serves what was published last, clients that stall
// hold up nobody else, and an address already in use is a failure value.
#include "app/metrics/metrics_endpoint.h"
#include "core/enrichment/http_get.h"

#include <gtest/gtest.h>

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

    // Two clients stop halfway through their requests, one asks and never reads the answer.
    StalledClient half(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    StalledClient other_half(port, "GET /metr");
    StalledClient deaf(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_GE(half.fd, 0);
    ASSERT_GE(other_half.fd, 0);
    ASSERT_GE(deaf.fd, 0);

    for (std::uint64_t fired = 1; fired <= 3; ++fired) {
        sink->publish(std::make_shared<const MetricsSnapshot>(one_alert(fired)));
        const auto reply = http_get(url, 3.0);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_NE(reply->body.find("corvane_alerts_total{target=\"192.0.2.9 [1]\",kind=\"icmp\"} " +
                                   std::to_string(fired) + "\n"),
                  std::string::npos)
            << reply->body;
        EXPECT_NE(reply->body.find("corvane_build_info{version=\"" CORVANE_VERSION "\"} 1\n"), std::string::npos);
    }
}

TEST(MetricsEndpoint, AnAddressInUseIsReportedNotThrown) {
    MetricsStart first = start_metrics_endpoint("127.0.0.1:0");
    ASSERT_TRUE(first.endpoint) << first.error;
    const std::string taken = "127.0.0.1:" + std::to_string(port_of(first.endpoint->url()));
    MetricsStart second = start_metrics_endpoint(taken);
    EXPECT_FALSE(second.endpoint);
    EXPECT_EQ(second.error.rfind("Metrics endpoint: cannot listen on " + taken + ": ", 0), 0u) << second.error;
    const MetricsStart malformed = start_metrics_endpoint("192.0.2.1:port");
    EXPECT_FALSE(malformed.endpoint);
    EXPECT_EQ(malformed.error, "Metrics endpoint: not a PORT or HOST:PORT with an IPv4 address: '192.0.2.1:port'");
}

} // namespace
} // namespace corvane
