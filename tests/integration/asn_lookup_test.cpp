// The ASN lookup against servers of our own on loopback: a bulk whois service, an HTTP server
// with RDAP and origin-AS JSON, and dnsmasq with origin TXT records.
#include "core/enrichment/rdap_client.h"
#include "core/enrichment/whois_cymru.h"
#include "core/enrichment/whois_lookup.h"

#include "support/common/fixtures.h"
#include "support/posix/dnsmasq_server.h"
#include "support/posix/fake_http_server.h"
#include "support/posix/fake_whois_server.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace corvane {
namespace {

using test::FakeHttpResponse;
using test::FakeHttpServer;
using test::FakeWhoisServer;
using test::WhoisBehaviour;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string HEADING = "AS      | IP               | BGP Prefix          | CC | Registry | Allocated  | AS Name\n";
const std::string SPEC_LINE =
    "64500   | 192.0.2.1        | 192.0.2.0/24        | ZZ | arin     | 2000-01-01 | EXAMPLE-NET, ZZ\n";
const WhoisInfo EXAMPLE{"64500", "EXAMPLE-NET, ZZ", "EXAMPLE-NET, ZZ"};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::optional<WhoisInfo> bulk_from(const FakeWhoisServer& server, const std::string& ip = "192.0.2.1") {
    const auto bytes = whois_exchange("127.0.0.1", server.port(), ip);
    return bytes ? parse_whois_reply(*bytes) : std::nullopt;
}

// An endpoint set where nothing answers unless a test points a member at a server.
AsnEndpoints nowhere() {
    AsnEndpoints e;
    e.rdap_url = "http://127.0.0.1:9";
    e.http_url = "http://127.0.0.1:9";
    e.whois_host = "127.0.0.1";
    e.whois_port = 9;
    e.dns_server = "127.0.0.1:9";
    return e;
}

TEST(BulkWhois, SendsTheExactRequestAndHalfCloses) {
    FakeWhoisServer server({{HEADING + SPEC_LINE}});
    EXPECT_EQ(bulk_from(server), EXAMPLE);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "begin\nverbose\n192.0.2.1\nend\n");
    EXPECT_EQ(server.half_closed(), 1); // the service answers only after our end of data
}

TEST(BulkWhois, RepliesOfEveryShape) {
    struct Case {
        const char* what;
        WhoisBehaviour behaviour;
        std::optional<WhoisInfo> expected;
    };
    const Case cases[] = {
        {"AS prefix", {{HEADING + "AS64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01 | EXAMPLE-NET, ZZ\n"}},
         EXAMPLE},
        {"six fields", {{HEADING + "64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01\n"}}, std::nullopt},
        {"trailing empty lines", {{HEADING + SPEC_LINE + "\r\n\r\n  \n"}}, EXAMPLE},
        {"tabs", {{"64500\t192.0.2.1\t192.0.2.0/24\tZZ\tarin\t2000-01-01\tEXAMPLE-NET, ZZ\n"}}, EXAMPLE},
        {"closed without data", {{}}, std::nullopt},
        {"reply in pieces, split inside a UTF-8 character",
         {{HEADING + "64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01 | R\xc3", "\xa9SEAU\n"}, 100ms},
         WhoisInfo{"64500", "R\xc3\xa9SEAU", "R\xc3\xa9SEAU"}},
    };
    for (const auto& c : cases) {
        FakeWhoisServer server(c.behaviour);
        EXPECT_EQ(bulk_from(server), c.expected) << c.what;
    }
}

TEST(BulkWhois, SilentServiceGivesNothingAfterTheTimeOut) {
    FakeWhoisServer server({{}, 0ms, true});
    const auto start = Clock::now();
    EXPECT_EQ(bulk_from(server), std::nullopt);
    const double took = seconds_since(start);
    EXPECT_GE(took, 3.4);
    EXPECT_LT(took, 6.0);
}

TEST(BulkWhois, DataThenHeldOpenGivesTheDataAfterThePause) {
    FakeWhoisServer server({{HEADING + SPEC_LINE}, 0ms, true});
    const auto start = Clock::now();
    EXPECT_EQ(bulk_from(server), EXAMPLE);
    EXPECT_GE(seconds_since(start), 0.3);
}

// A service that never stops sending is cut off and given up, whether it streams (the byte cap
// ends it) or drips (the time cap does): the lookup returns within its bound and takes in no more
// than the cap, where it once read for as long as the service sent.
TEST(BulkWhois, EndlessRepliesAreCutOff) {
    struct Case {
        const char* what;
        WhoisBehaviour behaviour;
    };
    const Case cases[] = {
        {"stream", {{HEADING + std::string(16384, 'x')}, 1ms, false, true}},
        {"drip", {{HEADING + SPEC_LINE}, 50ms, false, true}},
    };
    for (const auto& c : cases) {
        std::future<std::optional<std::string>> reply; // destroyed after the server has stopped
        FakeWhoisServer server(c.behaviour);
        const auto start = Clock::now();
        reply = std::async(std::launch::async,
                           [port = server.port()] { return whois_exchange("127.0.0.1", port, "192.0.2.1"); });
        ASSERT_EQ(reply.wait_for(30s), std::future_status::ready) << c.what << ": still reading";
        const double took = seconds_since(start);
        EXPECT_EQ(reply.get(), std::nullopt) << c.what;
        EXPECT_LT(took, WHOIS_TAIL_LIMIT + 3.0) << c.what;
        ASSERT_TRUE(test::wait_until([&] { return server.finished() == 1; })) << c.what;
        // What the cap let in, plus what the kernel's socket buffers hold.
        EXPECT_LT(server.bytes_sent(), WHOIS_MAX_BYTES + (16u << 20)) << c.what;
    }
}

TEST(BulkWhois, RefusedConnectionAndUnsafeAddressGiveNothing) {
    FakeWhoisServer server({{HEADING + SPEC_LINE}});
    EXPECT_EQ(whois_exchange("127.0.0.1", 9, "192.0.2.1"), std::nullopt);
    // A line break in the address could add queries to the request: refused before connecting.
    EXPECT_EQ(whois_exchange("127.0.0.1", server.port(), "192.0.2.1\nAS64500"), std::nullopt);
    EXPECT_EQ(server.connections(), 0);
}

std::string rdap_json(const std::string& name_member) {
    return R"({"objectClassName":"ip network","handle":"NET-192-0-2-0-1",)" + name_member +
           R"("startAddress":"192.0.2.0","endAddress":"192.0.2.255"})";
}

FakeHttpResponse rdap_reply(std::string body) {
    FakeHttpResponse r;
    r.body = std::move(body);
    return r;
}

TEST(RdapClient, NetworkNameFollowsTheRegistryRedirect) {
    FakeHttpServer registry;
    registry.route("/registry/ip/192.0.2.1", rdap_reply(rdap_json(R"("name":"EXAMPLE-NET-A",)")));
    FakeHttpServer bootstrap;
    bootstrap.route("/ip/192.0.2.1", {302, "", registry.base_url() + "/registry/ip/192.0.2.1"});
    bootstrap.route("/ip/192.0.2.2", rdap_reply(rdap_json("")));

    AsnEndpoints e = nowhere();
    e.rdap_url = bootstrap.base_url();
    const RdapClient client(e);
    const auto net = client.rdap_network("192.0.2.1", 5.0);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->name, "EXAMPLE-NET-A");
    EXPECT_EQ(registry.requests(), (std::vector<std::string>{"/registry/ip/192.0.2.1"}));

    const auto unnamed = client.rdap_network("192.0.2.2", 5.0);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, std::nullopt);
    EXPECT_EQ(client.rdap_network("192.0.2.3", 5.0), std::nullopt); // 404
}

TEST(RdapClient, FirstAnsweringMethodGivesTheAsn) {
    FakeWhoisServer whois({{HEADING + SPEC_LINE}});
    FakeHttpServer http;
    http.route("/data/network-info/data.json?resource=192.0.2.1",
               {200, R"({"data":{"asns":["64502"],"prefix":"192.0.2.0/24"}})", {}, "application/json"});
    http.route("/data/as-overview/data.json?resource=AS64502",
               {200, R"({"data":{"resource":"64502","holder":"HTTP-NET"}})", {}, "application/json"});
    http.route("/ip/192.0.2.1", rdap_reply(rdap_json(R"("name":"NET-A",)")));

    AsnEndpoints e = nowhere();
    e.rdap_url = http.base_url();
    e.whois_port = whois.port();
    e.http_url = http.base_url();

    // "dns" finds nothing (nothing listens there), so "whois" answers and "http" is not asked.
    auto r = RdapClient(e).lookup("192.0.2.1", ASN_METHODS);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->asn, "64500");
    EXPECT_EQ(r->asn_description, "EXAMPLE-NET, ZZ");
    ASSERT_TRUE(r->network);
    EXPECT_EQ(r->network->name, "NET-A");
    for (const auto& req : http.requests())
        EXPECT_EQ(req.find("/data/"), std::string::npos) << req;

    // Without the whois service, "http" answers.
    e.whois_port = 9;
    r = RdapClient(e).lookup("192.0.2.1", ASN_METHODS);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->asn, "64502");
    EXPECT_EQ(r->asn_description, "HTTP-NET");

    // Nothing at all: the client has no result.
    EXPECT_EQ(RdapClient(nowhere()).lookup("192.0.2.1", ASN_METHODS), std::nullopt);
    // Not an address: refused without asking anyone.
    EXPECT_EQ(RdapClient(e).lookup("-x 192.0.2.1", ASN_METHODS), std::nullopt);
}

TEST(RdapClient, WholeLookupIsBounded) {
    FakeWhoisServer silent({{}, 0ms, true});
    AsnEndpoints e = nowhere();
    e.whois_port = silent.port();
    RdapClient client(e);
    client.bound_seconds = 1.0;
    const auto start = Clock::now();
    EXPECT_EQ(client.lookup("192.0.2.1", {"whois", "http"}), std::nullopt);
    EXPECT_LT(seconds_since(start), 2.5);
}

class DnsOrigin : public ::testing::Test {
protected:
    void SetUp() override {
        // dnsmasq makes each comma-separated text a string of its own: the origin record comes
        // as "645" and "00 | ...", which only joined give the AS number.
        dns = std::make_unique<test::DnsmasqServer>(std::vector<std::string>{
            "1.2.0.192.origin.asn.cymru.com,645,00 | 192.0.2.0/24 | ZZ | arin | 2000-01-01",
            R"(AS64500.asn.cymru.com,"64500 | ZZ | arin | 2000-01-01 | EXAMPLE-NET, ZZ")",
            "2.2.0.192.origin.asn.cymru.com,64501 | 192.0.2.0/24 | ZZ | arin | 2000-01-01",
        });
        if (!dns->failure().empty())
            GTEST_FAIL() << dns->failure();
    }
    std::unique_ptr<test::DnsmasqServer> dns;
};

TEST_F(DnsOrigin, TxtRecordsGiveAsnAndDescription) {
    AsnEndpoints e = nowhere();
    e.dns_server = dns->server();
    const RdapClient client(e);
    auto origin = client.asn_by_dns("192.0.2.1", 4.0);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->asn, "64500");
    EXPECT_EQ(origin->description, "EXAMPLE-NET, ZZ");
    // An origin without an AS record: the number alone.
    origin = client.asn_by_dns("192.0.2.2", 4.0);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->asn, "64501");
    EXPECT_EQ(origin->description, "");
    EXPECT_EQ(client.asn_by_dns("192.0.2.3", 4.0), std::nullopt);
}

TEST_F(DnsOrigin, FullLookupCombinesMethodsAndFallsBack) {
    FakeWhoisServer whois({{HEADING + "64509 | 192.0.2.9 | 192.0.2.0/24 | ZZ | arin | 2000-01-01 | BULK-NET\n"}});
    FakeHttpServer rdap;
    rdap.route("/ip/192.0.2.1", rdap_reply(rdap_json("")));
    rdap.route("/ip/192.0.2.2", rdap_reply(rdap_json(R"("name":"NET-B",)")));
    rdap.route("/ip/192.0.2.3", rdap_reply(rdap_json("")));

    AsnEndpoints e = nowhere();
    e.dns_server = dns->server();
    e.rdap_url = rdap.base_url();
    e.whois_port = whois.port();
    const RdapClient client(e);
    auto full = [&](const std::string& ip) {
        return try_whois(
            ip, [&](const std::string& a, const std::vector<std::string>& m) { return client.lookup(a, m); },
            [&](const std::string& a) {
                const auto bytes = whois_exchange("127.0.0.1", whois.port(), a);
                return bytes ? parse_whois_reply(*bytes) : std::nullopt;
            });
    };

    // AS number and description from DNS, no network name: the description is the organisation.
    EXPECT_EQ(full("192.0.2.1"), (WhoisInfo{"64500", "EXAMPLE-NET, ZZ", "EXAMPLE-NET, ZZ"}));
    // A network name and no description: the name is both.
    EXPECT_EQ(full("192.0.2.2"), (WhoisInfo{"64501", "NET-B", "NET-B"}));
    EXPECT_EQ(whois.connections(), 0); // DNS answered both: no whois exchange at all

    // Neither DNS nor a network name: the client's own whois method answers.
    EXPECT_EQ(full("192.0.2.3"), (WhoisInfo{"64509", "BULK-NET", "BULK-NET"}));
    EXPECT_EQ(whois.connections(), 1);
}

TEST(FullLookup, EmptyRecordWhenNothingAnswers) {
    FakeWhoisServer six({{HEADING + "64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01\n"}});
    AsnEndpoints e = nowhere();
    e.whois_port = six.port();
    const RdapClient client(e);
    const WhoisInfo got = try_whois(
        "192.0.2.1", [&](const std::string& a, const std::vector<std::string>& m) { return client.lookup(a, m); },
        [&](const std::string& a) { return bulk_from(six, a); });
    EXPECT_EQ(got, WhoisInfo{});
    EXPECT_EQ(six.connections(), 2); // the client's whois method, then the bulk step
}

// corvane-cli asn with every endpoint taken from the environment.
TEST(AsnCommand, PrintsTheRecordFromTheLocalServices) {
    FakeWhoisServer whois({{HEADING + SPEC_LINE}});
    FakeHttpServer rdap;
    rdap.route("/ip/192.0.2.1", rdap_reply(rdap_json("")));
    const std::string env = "CORVANE_RDAP_URL=" + rdap.base_url() + "/ CORVANE_WHOIS_HOST=127.0.0.1 CORVANE_WHOIS_PORT=" +
                            std::to_string(whois.port()) + " CORVANE_DNS_SERVER=127.0.0.1:9 CORVANE_ASN_HTTP_URL=http://127.0.0.1:9";
    auto r = test::shell(env + " " CORVANE_CLI_PATH " asn 192.0.2.1");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, "asn: 64500\norg: EXAMPLE-NET, ZZ\ndescr: EXAMPLE-NET, ZZ\n");
    EXPECT_EQ(rdap.requests(), (std::vector<std::string>{"/ip/192.0.2.1"})); // trailing slash dropped

    r = test::shell(env + " " CORVANE_CLI_PATH " asn '192.0.2.1; x' 2>/dev/null");
    EXPECT_EQ(r.rc, 2);

    // Private addresses are never sent to the services: an empty record at once.
    const int whois_before = whois.connections();
    for (const char* home : {"10.1.2.3", "192.168.7.1"}) {
        r = test::shell(env + " " CORVANE_CLI_PATH " asn " + home);
        EXPECT_EQ(r.rc, 0) << home;
        EXPECT_EQ(r.output, "asn: \norg: \ndescr: \n") << home;
    }
    EXPECT_EQ(rdap.requests().size(), 1u);
    EXPECT_EQ(whois.connections(), whois_before);
}

} // namespace
// Services answering with control bytes in the name and the AS field: an OSC window title, a
// cleared screen, CR/LF, NUL, DEL and a C1 CSI. What the lookup hands on holds none of them, and
// an AS field that is not a number is dropped; corvane-cli asn prints only printable text.
bool printable(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xC2 && i + 1 < s.size() &&
                                                      static_cast<unsigned char>(s[i + 1]) < 0xA0))
            return false;
    }
    return true;
}

TEST(FullLookup, ControlBytesFromTheServicesNeverLeaveTheLookup) {
    const std::string R = "\xEF\xBF\xBD";
    FakeWhoisServer whois({{HEADING + "\x1b]0;pwned\x07" "64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01 | EVIL\x1b[2J" +
                            std::string(1, '\0') + "NET\x7f\xC2\x9B" "2J\n"}});
    AsnEndpoints e = nowhere();
    const RdapClient client(e);
    WhoisInfo got = try_whois(
        "192.0.2.1", [&](const std::string& a, const std::vector<std::string>& m) { return client.lookup(a, m); },
        [&](const std::string& a) { return bulk_from(whois, a); });
    EXPECT_EQ(got.asn, "") << "an AS field that is not AS?digits is dropped";
    EXPECT_EQ(got.org, "EVIL" + R + "[2J" + R + "NET" + R + R + "2J");
    EXPECT_EQ(got.descr, got.org);

    // RDAP: the network name with a title, a line break and NUL; the AS number the JSON gives.
    FakeHttpServer rdap;
    rdap.route("/ip/192.0.2.1",
               rdap_reply(rdap_json(R"("name":"NET\u001b]0;owned\u0007\r\nA\u0000B\u009b",)")));
    FakeWhoisServer six({{HEADING + "64500 | 192.0.2.1 | 192.0.2.0/24 | ZZ | arin | 2000-01-01 | X\n"}});
    e.rdap_url = rdap.base_url();
    e.whois_port = six.port();
    const RdapClient rdap_client(e);
    got = try_whois(
        "192.0.2.1", [&](const std::string& a, const std::vector<std::string>& m) { return rdap_client.lookup(a, m); },
        [&](const std::string&) { return std::optional<WhoisInfo>(); });
    EXPECT_EQ(got.org, "NET" + R + "]0;owned" + R + R + R + "A" + R + "B" + R) << got.org;

    const std::string env = "CORVANE_RDAP_URL=" + rdap.base_url() + " CORVANE_WHOIS_HOST=127.0.0.1 CORVANE_WHOIS_PORT=" +
                            std::to_string(whois.port()) +
                            " CORVANE_DNS_SERVER=127.0.0.1:9 CORVANE_ASN_HTTP_URL=http://127.0.0.1:9";
    const auto r = test::shell(env + " " CORVANE_CLI_PATH " asn 192.0.2.1");
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(printable(r.output)) << r.output;
    EXPECT_NE(r.output.find("org: NET" + R + "]0;owned"), std::string::npos) << r.output;
}

} // namespace corvane
