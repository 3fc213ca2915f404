// The ASN cache, the prefetch after a discovery and a hop monitor's own lookup.
#include "core/enrichment/whois_cache.h"
#include "core/probing/hop_monitor.h"

#include "support/common/fake_runner.h"
#include "support/common/fixtures.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace corvane {
namespace {

// A lookup that records the addresses it was asked for and answers "AS{n}" for the n-th call.
struct CountingLookup {
    std::mutex mutex;
    std::vector<std::string> asked; // guarded by mutex

    WhoisLookup fn() {
        return [this](const std::string& ip) {
            std::lock_guard<std::mutex> g(mutex);
            asked.push_back(ip);
            const std::string n = std::to_string(asked.size());
            return WhoisInfo{n, "ORG" + n, "ORG" + n};
        };
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mutex);
        return asked;
    }
};

// A gate that a blocked lookup waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void wait() {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool was_entered() {
        std::lock_guard<std::mutex> g(m);
        return entered;
    }
};

const std::vector<HopInfo> PATH = {
    {1, "192.0.2.1", ""}, {2, "198.51.100.7", ""}, {3, "192.0.2.1", ""}, {4, "203.0.113.9", "far"}};

TEST(WhoisCache, HoldsPresentRecordsAndTellsAbsentOnes) {
    WhoisCache cache;
    EXPECT_FALSE(cache.contains("192.0.2.1"));
    EXPECT_EQ(cache.get("192.0.2.1"), nullptr);
    cache.put("192.0.2.1", WhoisInfo{});
    EXPECT_TRUE(cache.contains("192.0.2.1")); // an empty record is a present one
    ASSERT_NE(cache.get("192.0.2.1"), nullptr);
    EXPECT_EQ(*cache.get("192.0.2.1"), WhoisInfo{});
    const auto before = cache.shared_snapshot();
    cache.put("192.0.2.1", WhoisInfo{"64500", "A", "A"}); // the later store wins
    EXPECT_EQ(cache.snapshot(), (std::map<std::string, WhoisInfo>{{"192.0.2.1", {"64500", "A", "A"}}}));
    // A shared copy stays as it was read, and is read again only after a change.
    EXPECT_EQ(*before, (std::map<std::string, WhoisInfo>{{"192.0.2.1", {}}}));
    const auto after = cache.shared_snapshot();
    EXPECT_EQ(*after, cache.snapshot());
    EXPECT_EQ(cache.shared_snapshot(), after);
    cache.put("198.51.100.7", WhoisInfo{});
    EXPECT_EQ(cache.shared_snapshot()->size(), 2u);
}

TEST(Prefetch, LooksUpEachNewAddressOnceInPathOrder) {
    auto cache = std::make_shared<WhoisCache>();
    CountingLookup lookup;
    prefetch_whois_for_hops(PATH, cache, lookup.fn());
    EXPECT_EQ(lookup.calls(), (std::vector<std::string>{"192.0.2.1", "198.51.100.7", "203.0.113.9"}));
    EXPECT_EQ(*cache->get("198.51.100.7"), (WhoisInfo{"2", "ORG2", "ORG2"}));

    // A second discovery of the same path finds every address held.
    prefetch_whois_for_hops(PATH, cache, lookup.fn());
    EXPECT_EQ(lookup.calls().size(), 3u);

    // A longer path: only the new address.
    auto longer = PATH;
    longer.push_back({5, "203.0.113.10", ""});
    prefetch_whois_for_hops(longer, cache, lookup.fn());
    EXPECT_EQ(lookup.calls().back(), "203.0.113.10");
    EXPECT_EQ(lookup.calls().size(), 4u);
}

TEST(Prefetch, RunsOnItsOwnThreadWithItsOwnCopyOfTheHops) {
    auto cache = std::make_shared<WhoisCache>();
    CountingLookup lookup;
    std::vector<HopInfo> hops = PATH;
    start_prefetch_whois(hops, cache, lookup.fn());
    hops.clear(); // the caller's list may change at once
    ASSERT_TRUE(test::wait_until([&] { return cache->snapshot().size() == 3; }));
    EXPECT_EQ(lookup.calls().size(), 3u);
}

TEST(Prefetch, OutlivesTheWatchThatDroppedItsCache) {
    auto cache = std::make_shared<WhoisCache>();
    std::weak_ptr<WhoisCache> watch_cache = cache;
    auto gate = std::make_shared<Gate>();
    start_prefetch_whois({{1, "192.0.2.1", ""}}, std::move(cache), [gate](const std::string&) {
        gate->wait();
        return WhoisInfo{"64500", "X", "X"};
    });
    ASSERT_TRUE(test::wait_until([&] { return gate->was_entered(); }));
    EXPECT_FALSE(watch_cache.expired()); // the prefetch thread keeps it
    gate->release();
    EXPECT_TRUE(test::wait_until([&] { return watch_cache.expired(); }));
}

std::shared_ptr<HopMonitor> quiet_monitor(const std::string& ip) {
    auto runner = std::make_shared<test::FakeRunner>(
        [](const Argv&) { return CommandResult{1, "Request timed out.\n"}; });
    auto m = HopMonitor::create(HopInfo{1, ip, ""}, 60, 0.2, 900, std::nullopt, runner);
    m->sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    return m;
}

TEST(MonitorLookup, PublishesTheWholeRecordOnceItEnds) {
    auto monitor = quiet_monitor("198.51.100.7");
    auto gate = std::make_shared<Gate>();
    monitor->on_thread_start = whois_bg_starter([gate](const std::string& ip) {
        gate->wait();
        return WhoisInfo{"64500", "ORG " + ip, "DESCR"};
    });
    monitor->start();
    ASSERT_TRUE(test::wait_until([&] { return gate->was_entered(); }));
    // Probing goes on while the lookup is under way, and the record stays absent meanwhile.
    ASSERT_TRUE(test::wait_until([&] { return monitor->recorded.load() >= 2; }));
    EXPECT_EQ(monitor->whois(), nullptr);
    gate->release();
    ASSERT_TRUE(test::wait_until([&] { return monitor->whois() != nullptr; }));
    EXPECT_EQ(*monitor->whois(), (WhoisInfo{"64500", "ORG 198.51.100.7", "DESCR"}));
    monitor->running = false;
    EXPECT_TRUE(monitor->join(std::chrono::seconds(30)));
}

TEST(MonitorLookup, MonitorDroppedWhileItsLookupRunsEndsCleanly) {
    auto monitor = quiet_monitor("192.0.2.1");
    std::weak_ptr<HopMonitor> watch_ref = monitor;
    auto gate = std::make_shared<Gate>();
    monitor->on_thread_start = whois_bg_starter([gate](const std::string&) {
        gate->wait();
        return WhoisInfo{"64500", "LATE", "LATE"};
    });
    monitor->start();
    ASSERT_TRUE(test::wait_until([&] { return gate->was_entered(); }));

    // The watch stops the monitor, waits for its thread and drops it: the lookup still runs.
    monitor->running = false;
    ASSERT_TRUE(monitor->join(std::chrono::seconds(30)));
    monitor.reset();
    EXPECT_FALSE(watch_ref.expired());

    gate->release();
    // The lookup stores into the monitor it kept alive, then lets it go.
    EXPECT_TRUE(test::wait_until([&] { return watch_ref.expired(); }));
}

} // namespace
} // namespace corvane
