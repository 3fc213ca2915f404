// post_webhook against a real HTTP(S) server on 127.0.0.1.
#include "core/notify/webhook_check.h"
#include "core/notify/webhook_post.h"
#include "core/notify/webhook_sender.h"

#include "support/common/analysis_support.h"
#include "support/common/fixtures.h"
#include "support/posix/drip_http_server.h"
#include "support/posix/http_receiver.h"
#include "support/posix/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane {
namespace {

using test::HttpReceiver;
using test::ReceiverOptions;

// The headers we chose, in the order they arrived (the client's own ones left out).
std::vector<std::pair<std::string, std::string>> chosen_headers(const test::ReceivedRequest& r) {
    // Names are compared in lower case but returned as they arrived, so the tests can check
    // spelling too. Content-Type is not listed here because its value and place are under test.
    static const std::vector<std::string> own = {"host", "accept", "content-length", "user-agent"};
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : r.headers) {
        std::string lname = name;
        std::transform(lname.begin(), lname.end(), lname.begin(), ::tolower);
        if (std::find(own.begin(), own.end(), lname) == own.end())
            out.emplace_back(name, value);
    }
    return out;
}

TEST(WebhookPost, ExactBodyAndHeadersInOrder) {
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    const std::string message = "\xE2\x9C\x85 A \xE2\x80\x94 B \xF0\x9F\x98\x80\n\"q\" \\ /";
    // The caller's own "content-type" is overridden where it stands: it stays second, but goes out
    // as Content-Type with application/json. A header with an empty value is still sent.
    const auto err = post_webhook(rx.url("/hook?x=1"),
                                  R"({"X-First":"1","content-type":"text/plain","X-Empty":"","X-Last":"z"})",
                                  message);
    EXPECT_FALSE(err) << *err;
    ASSERT_TRUE(test::wait_until([&] { return rx.requests().size() == 1; }));
    const auto req = rx.requests()[0];
    EXPECT_EQ(req.path, "/hook?x=1");
    EXPECT_EQ(req.body, "{\"text\": \"\\u2705 A \\u2014 B \\ud83d\\ude00\\n\\\"q\\\" \\\\ /\"}");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"X-First", "1"}, {"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Last", "z"}};
    // Comparing vectors checks the order as well as the content.
    EXPECT_EQ(chosen_headers(req), expected);

    // Headers text that is not an object: Content-Type alone.
    EXPECT_FALSE(post_webhook(rx.url(), "[1, 2]", "m"));
    ASSERT_TRUE(test::wait_until([&] { return rx.requests().size() == 2; }));
    EXPECT_EQ(chosen_headers(rx.requests()[1]),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

TEST(WebhookPost, NothingForAnEmptyUrl) {
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    // An empty URL means no webhook is set up, so it is a quiet success and not an error.
    EXPECT_FALSE(post_webhook("", "{}", "m"));
    // A later request proves the server was reachable, and the empty URL sent nothing.
    EXPECT_FALSE(post_webhook(rx.url(), "{}", "second"));
    ASSERT_TRUE(test::wait_until([&] { return !rx.requests().empty(); }));
    EXPECT_EQ(rx.requests().size(), 1u);
    EXPECT_EQ(rx.requests()[0].body, "{\"text\": \"second\"}");
}

TEST(WebhookPost, RefusedStatusNamesTheStatus) {
    // 302 is among them because a redirect is reported as a failure, not followed.
    for (int status : {500, 404, 302}) {
        ReceiverOptions o;
        o.status = status;
        HttpReceiver rx(o);
        ASSERT_TRUE(rx.ok());
        const auto err = post_webhook(rx.url(), "", "m");
        ASSERT_TRUE(err) << status;
        // rfind with position 0 is a prefix test, so more text may follow the status.
        EXPECT_EQ(err->rfind("Webhook send failed: HTTP status " + std::to_string(status), 0), 0u) << *err;
    }
    // 204 carries no body and still counts as delivered, the second time as well as the first.
    HttpReceiver fine(ReceiverOptions{204, 0.0, {}, {}});
    ASSERT_TRUE(fine.ok());
    EXPECT_FALSE(post_webhook(fine.url(), "", "m"));
    const auto err = post_webhook(fine.url(), "", "m");
    EXPECT_FALSE(err);
}

TEST(WebhookPost, UnusableUrlsAndHeadersAreReported) {
    // In turn: no scheme, no host, a blank inside the scheme, and two well-formed URLs whose
    // scheme is not HTTP.
    const char* urls[] = {"hooks.example.test/services/x", "http://", "ht tp://127.0.0.1/", "ftp://127.0.0.1/x",
                          "file:///etc/hostname"};
    for (const char* url : urls) {
        const auto err = post_webhook(url, "", "m");
        ASSERT_TRUE(err) << url;
        EXPECT_EQ(err->rfind("Webhook send failed: ", 0), 0u) << *err;
        // There must be a reason after the prefix, not the prefix alone.
        EXPECT_GT(err->size(), std::string("Webhook send failed: ").size()) << url;
    }
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    // In the raw string \r\n is still a JSON escape; it turns into a real line break only when the
    // headers are parsed, and would then start a second header line in the request.
    const auto err = post_webhook(rx.url(), R"({"X-A":"a\r\nX-Injected: 1"})", "m");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("Webhook send failed: ", 0), 0u);
    // Nothing was sent for it.
    EXPECT_FALSE(post_webhook(rx.url(), "", "after"));
    // Posts are made one after another, so a request sent for the refused headers would have
    // arrived before "after" and raised the count to two.
    ASSERT_TRUE(test::wait_until([&] { return !rx.requests().empty(); }));
    EXPECT_EQ(rx.requests().size(), 1u);
}

// The alerts and the settings' "Test Webhook" follow one header rule: what the test sends, the
// alerts send too, and what one refuses the other refuses with the same description.
TEST(WebhookPost, AlertsAndTheSettingsTestSendAndRefuseTheSameHeaders) {
    HttpReceiver rx;
    ASSERT_TRUE(rx.ok());
    const std::string body = webhook_body(WEBHOOK_TEST_MESSAGE);
    // "/" is not a token character: a name the alerts refused before, though it harms nothing.
    const std::string fine = R"({"X-Api/Key":"k","X-N":5,"X-B":true})";
    const auto alert = post_webhook(rx.url(), fine, "m");
    EXPECT_FALSE(alert) << *alert;
    // This is the path of the settings' test: the same header text goes through
    // webhook_test_headers and then http_post, instead of through post_webhook.
    const auto check = http_post(rx.url(), webhook_test_headers(fine).headers, body);
    EXPECT_EQ(check.error, std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return rx.requests().size() == 2; }));
    // Values that are not strings are sent as their JSON text: 5 as "5", true as "true".
    const std::vector<std::pair<std::string, std::string>> sent = {{"X-Api/Key", "k"}, {"X-N", "5"}, {"X-B", "true"}};
    // The two lists differ only in Content-Type. The caller gave none, so the alert adds its own
    // at the end, while the test adds none and the client fills in its default.
    auto alert_headers = sent, test_headers = sent;
    alert_headers.emplace_back("Content-Type", "application/json");
    test_headers.emplace_back("Content-Type", "application/x-www-form-urlencoded"); // the client's default
    EXPECT_EQ(chosen_headers(rx.requests()[0]), alert_headers);
    EXPECT_EQ(chosen_headers(rx.requests()[1]), test_headers);

    // An empty name, a colon in a name, and line breaks in a value or a name: each would change
    // how the header line is read.
    for (const char* bad : {R"({"":"v"})", R"({"A:B":"v"})", R"({"X-A":"a\r\nX-Injected: 1"})", R"({"X-A":"a\nb"})",
                            R"({"X\rY":"v"})"}) {
        const auto refused = post_webhook(rx.url(), bad, "m");
        const auto test_refused = http_post(rx.url(), webhook_test_headers(bad).headers, body);
        ASSERT_TRUE(refused) << bad;
        ASSERT_TRUE(test_refused.error) << bad;
        // The alert's message is the test's error with the prefix in front, so both must come from
        // the same check.
        EXPECT_EQ(*refused, "Webhook send failed: " + *test_refused.error);
    }
    // Nothing was sent for them.
    EXPECT_FALSE(post_webhook(rx.url(), "", "after"));
    // Two accepted requests came before, so the third has to be "after".
    ASSERT_TRUE(test::wait_until([&] { return rx.requests().size() == 3; }));
    EXPECT_EQ(rx.requests()[2].body, webhook_body("after"));
}

TEST(WebhookPost, NoServerListening) {
    std::string url;
    {
        HttpReceiver gone;
        ASSERT_TRUE(gone.ok());
        // The receiver is gone at the end of this block and its port closed with it; only the URL
        // is kept.
        url = gone.url();
    }
    const auto err = post_webhook(url, "", "m");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("Webhook send failed: ", 0), 0u) << *err;
}

TEST(WebhookPost, ASilentServerTimesOut) {
    ReceiverOptions o;
    // Far longer than both time-outs below, so the server never answers in time.
    o.delay_s = 60;
    HttpReceiver rx(o);
    ASSERT_TRUE(rx.ok());
    WebhookOptions opts;
    opts.timeout = std::chrono::milliseconds(1000);
    auto t0 = std::chrono::steady_clock::now();
    auto err = post_webhook(rx.url(), "", "m", opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("Webhook send failed: ", 0), 0u) << *err;
    // Leaves 100 ms of slack below the 1000 ms limit; the point is that the post really waited and
    // did not fail at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // The default waits 6 seconds before it gives up.
    t0 = std::chrono::steady_clock::now();
    err = post_webhook(rx.url(), "", "m");
    ASSERT_TRUE(err);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5900)) << *err;
}

// A service that drips its reply gives every wait a byte, so only a limit on the whole exchange
// ends it: the alerts' posts and the settings' test alike, by the default 6 s.
TEST(WebhookPost, ADrippingReplyEndsByTheWholeRequestLimit) {
    using Send = std::function<std::optional<std::string>(const std::string&)>;
    // Brings both ways of sending to one signature, URL in and optional error out, so that the
    // loop can hold them to the same limits.
    const std::pair<const char*, Send> senders[] = {
        {"alert", [](const std::string& url) { return post_webhook(url, "", "m"); }},
        {"settings test",
         [](const std::string& url) { return http_post(url, {}, webhook_body("m")).error; }}};
    for (const auto& [what, send] : senders) {
        // A new server for each sender, so ended()[0] belongs to the exchange just made.
        test::DripHttpServer drip; // drips for 60 s
        ASSERT_TRUE(drip.ok());
        const auto t0 = std::chrono::steady_clock::now();
        const auto err = send(drip.url());
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(err) << what;
        // The lower bound shows that the post did not fail early; the upper one, well under the 60
        // s of dripping, shows that the limit ended it and not the end of the reply.
        EXPECT_GE(took, std::chrono::milliseconds(5900)) << what;
        EXPECT_LT(took, std::chrono::seconds(20)) << what;
        ASSERT_TRUE(test::wait_until([&] { return drip.ended().size() == 1; })) << what;
        // The client has to close the connection itself; giving up while leaving it open would not
        // pass.
        EXPECT_TRUE(drip.ended()[0].client_hung_up) << what;
    }
}

// The sender posts off the caller's thread, in order, and reports failures; closing it gives the
// posts one whole-post bound from then and drops what still waits after it.
TEST(WebhookSender, PostsInOrderAndClosesWithinOneBound) {
    // The report callback runs on the sender's thread, hence the lock. Both variables are declared
    // before the senders and so outlive their threads.
    std::mutex mutex;
    std::vector<std::string> reported;
    auto report = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(mutex);
        reported.push_back(line);
    };
    {
        HttpReceiver rx;
        ASSERT_TRUE(rx.ok());
        // Declared after the receiver and so destroyed before it: the server is still there while
        // the sender closes.
        WebhookSender sender(report);
        sender.post("", "{}", "nothing");
        sender.post(rx.url(), "{}", "first");
        sender.post(rx.url(), "{}", "second");
        sender.post("http://127.0.0.1:9/closed", "{}", "refused");
        // Once nothing is pending, all four posts are settled: two arrived, one was reported, and
        // the empty URL left no trace in either list.
        ASSERT_TRUE(test::wait_until([&] { return sender.pending() == 0; }, std::chrono::seconds(30)));
        ASSERT_EQ(rx.requests().size(), 2u);
        EXPECT_EQ(rx.requests()[0].body, webhook_body("first"));
        EXPECT_EQ(rx.requests()[1].body, webhook_body("second"));
        // Released before the sender is destroyed, since locals go in reverse order, so a report
        // made during closing would not wait on it.
        std::lock_guard<std::mutex> g(mutex);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].rfind("Webhook send failed: ", 0), 0u) << reported[0];
    }

    // Three posts to a dripping service would hold the sender 12 s; closing takes one bound, 4 s.
    test::DripHttpServer drip;
    ASSERT_TRUE(drip.ok());
    WebhookOptions bound;
    bound.whole = std::chrono::milliseconds(4000);
    auto sender = std::make_unique<WebhookSender>(report, bound);
    for (int i = 0; i < 3; ++i)
        sender->post(drip.url(), "{}", "m" + std::to_string(i));
    // One and not three, because the sender makes one post at a time. Waiting here makes sure that
    // closing starts in the middle of a reply.
    ASSERT_TRUE(test::wait_until([&] { return drip.dripping() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying the sender blocks until its thread is done, so the time measured is that of
    // closing.
    sender.reset();
    // 8 s lies between one bound of 4 s and the 12 s that three posts in a row would take, so it
    // tells the two apart even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    // The server notices the hang-up a little later than the client makes it, so the list of ended
    // connections is read only after this.
    ASSERT_TRUE(test::wait_until([&] { return drip.dripping() == 0; }));
    for (const auto& e : drip.ended())
        EXPECT_TRUE(e.client_hung_up);
}

TEST(WebhookPost, HttpsVerifiesTheCertificate) {
    test::TempDir dir;
    const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    const auto made = test::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "'");
    ASSERT_EQ(made.rc, 0) << made.output;
    HttpReceiver rx(ReceiverOptions{200, 0.0, cert, key});
    ASSERT_TRUE(rx.ok());
    // Given a certificate and key, the receiver serves HTTPS; without this check the rest could
    // pass over plain HTTP.
    ASSERT_EQ(rx.url().rfind("https://", 0), 0u);

    // Self-signed: refused before anything is sent.
    const auto err = post_webhook(rx.url(), "", "secret");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("Webhook send failed: ", 0), 0u) << *err;
    // No request at all was received: the exchange ended in the TLS handshake, before the body
    // could leave.
    EXPECT_TRUE(rx.requests().empty());

    // Trusted: accepted.
    WebhookOptions trusted;
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough to make
    // it trusted.
    trusted.ca_file = cert;
    const auto ok = post_webhook(rx.url(), "", "hello", trusted);
    EXPECT_FALSE(ok) << *ok;
    ASSERT_TRUE(test::wait_until([&] { return rx.requests().size() == 1; }));
    EXPECT_EQ(rx.requests()[0].body, "{\"text\": \"hello\"}");
}

} // namespace
} // namespace corvane
