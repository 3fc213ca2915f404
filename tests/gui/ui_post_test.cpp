// post_to_ui: a call posted from a worker thread runs later on the UI thread, and not at all when
// its receiver is gone by then.
#include "gui_test_env.h"

#include "ui/ui_post.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

using corvane::post_to_ui;
using corvane::test::wait_with_events;

namespace {

TEST(PostToUi, AWorkersCallRunsOnTheUiThreadAfterTheWorkerPostedIt) {
    QObject receiver;
    const QPointer<QObject> guard(&receiver);
    QThread* ran_on = nullptr;
    std::atomic<bool> posted{false};
    int runs = 0;
    std::thread worker([&] {
        post_to_ui(guard, [&] {
            ran_on = QThread::currentThread();
            ++runs;
        });
        posted = true;
    });
    worker.join();
    ASSERT_TRUE(posted);
    EXPECT_EQ(runs, 0) << "queued, not run inside the worker";
    ASSERT_TRUE(wait_with_events([&] { return runs > 0; }));
    EXPECT_EQ(ran_on, QCoreApplication::instance()->thread());
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
}

TEST(PostToUi, ACallWhoseReceiverIsGoneIsDropped) {
    auto receiver = std::make_unique<QObject>();
    const QPointer<QObject> guard(receiver.get());
    bool ran = false, later_ran = false;
    std::thread([&] { post_to_ui(guard, [&] { ran = true; }); }).join();
    receiver.reset();
    // A call posted after it, to a receiver that lives: once it has run, the first one had its turn.
    QObject alive;
    post_to_ui(QPointer<QObject>(&alive), [&] { later_ran = true; });
    ASSERT_TRUE(wait_with_events([&] { return later_ran; }));
    EXPECT_FALSE(ran);
}

} // namespace

CORVANE_GUI_TEST_MAIN()
