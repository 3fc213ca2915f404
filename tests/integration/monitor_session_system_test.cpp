// The session against real parts of this machine: its own addresses, and a chat service on
// loopback that drips its reply.
#include "core/session/monitor_session.h"
#include "support/common/fake_runner.h"
#include "support/common/session_support.h"
#include "support/posix/drip_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvane {
namespace {

using test::lossy_path;
using test::read_file;
using test::SessionTest;
using test::wait_until;

// Probes from an address that is on no interface here all fail: the target says so, once, instead
// of a verdict on the path. The test asks the system itself (a bind to the address).
TEST_F(SessionTest, ASourceAddressNotOnThisMachineIsSaidInsteadOfAVerdict) {
    for (const char* source : {"192.0.2.99", "127.0.0.1"}) {
        SCOPED_TRACE(source);
        settings.voice_local_ip = source;
        auto s = make(lossy_path());
        const std::string key = s->add_target("203.0.113.10");
        auto tw = s->find(key);
        ASSERT_EQ(tw->discover().size(), 3u);
        tw->network_choice = "Voice";
        tw->window = 5;
        tw->interval = 0.2;
        tw->start();
        ASSERT_TRUE(wait_until([&] { return tw->monitors[0]->stats().win_sent >= 1; }));
        s->tick();
        s->tick();
        const std::string said = "Source address 192.0.2.99 is not on this machine.";
        const bool here = std::string(source) == "127.0.0.1";
        // Said once, by the first start (from 192.0.2.99); the second (from 127.0.0.1) adds nothing.
        const auto statuses = observer.statuses();
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), said), 1);
        ASSERT_FALSE(s->history(key).empty());
        if (here) {
            EXPECT_NE(s->history(key).back().text.find("Voice impact: "), std::string::npos);
        } else {
            ASSERT_EQ(s->history(key).size(), 1u);
            EXPECT_EQ(s->history(key)[0].text, said);
        }
        tw->stop();
    }
}

// A chat service that drips its reply holds up no tick: the tick that fired returns while its post
// is on the wire, and a later tick analyses, fires and logs its own alert while that post still
// waits. Each post ends by its whole-request limit; the status line says so once for the episode.
TEST_F(SessionTest, ADrippingWebhookHoldsUpNoTick) {
    test::DripHttpServer hook;
    ASSERT_TRUE(hook.ok());
    settings.webhook_url = hook.url();
    auto s = make(lossy_path());
    const std::string key = s->add_target("203.0.113.10");
    auto tw = start_alerting(*s, key);
    ASSERT_TRUE(wait_until([&] { return tw->monitors[2]->stats().win_sent >= 5; }));
    s->tick();
    ASSERT_EQ(observer.alarms.size(), 1u);
    EXPECT_TRUE(hook.ended().empty()) << "the tick waited for its post";
    ASSERT_TRUE(wait_until([&] { return hook.dripping() == 1; }, std::chrono::seconds(30)));

    clock.advance(5); // the cooldown
    s->tick();
    EXPECT_EQ(observer.alarms.size(), 2u);
    EXPECT_TRUE(hook.ended().empty()) << "the second alert waited for the first post";
    const std::string log = read_file(settings.csv_log_path);
    const auto first_row = log.find(",alert,ICMP alert\r\n");
    ASSERT_NE(first_row, std::string::npos);
    EXPECT_NE(log.find(",alert,ICMP alert\r\n", first_row + 1), std::string::npos);

    ASSERT_TRUE(wait_until([&] { return hook.ended().size() == 2; }, std::chrono::seconds(40)));
    for (const auto& e : hook.ended()) {
        EXPECT_TRUE(e.client_hung_up);
        EXPECT_LT(e.seconds, 20.0); // the server would drip for 60 s
    }
    // Both posts of the episode failed; the status line says so once.
    ASSERT_TRUE(wait_until([&] { return observer.statuses().size() == 1; }));
    EXPECT_EQ(observer.statuses()[0].rfind("Webhook send failed: ", 0), 0u) << observer.statuses()[0];
    tw->stop();
    EXPECT_EQ(observer.statuses().size(), 1u);
}

} // namespace
} // namespace corvane
