// Background threads run their functions and release what they held on their own threads; a
// burst of starts loses none of them (on Windows each stays joinable and is joined once ended).
#include "core/platform/background_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

// Notes on which thread it was destroyed.
struct Held {
    explicit Held(std::atomic<std::thread::id>* where) : where(where) {}
    ~Held() { *where = std::this_thread::get_id(); }
    std::atomic<std::thread::id>* where;
};

TEST(BackgroundThread, RunsItsFunctionAndReleasesWhatItHeldOnItsOwnThread) {
    std::atomic<std::thread::id> ran{}, released{};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    // Only the function holds it: no copy stays behind with the caller.
    start_background_thread([held = std::make_shared<Held>(&released), &ran, &m, &cv, &finished] {
        ran = std::this_thread::get_id();
        std::lock_guard<std::mutex> g(m);
        finished = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return finished; }));
    }
    // What it held is released on the thread that ran it, before the thread is reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (released.load() == std::thread::id{} && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(ran.load(), std::this_thread::get_id());
    EXPECT_EQ(released.load(), ran.load());
}

// Threads that end as the next ones start, as a monitor's loop after a short round does: every
// one runs its function.
TEST(BackgroundThread, EveryThreadOfABurstRuns) {
    constexpr int kThreads = 3000;
    std::atomic<int> ran{0};
    std::mutex m;
    std::condition_variable cv;
    for (int i = 0; i < kThreads; ++i)
        start_background_thread([&] {
            if (ran.fetch_add(1) + 1 == kThreads) {
                std::lock_guard<std::mutex> g(m);
                cv.notify_all();
            }
        });
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return ran.load() == kThreads; }))
        << ran.load() << " of " << kThreads;
}

} // namespace
} // namespace corvane
