/*
 * Exercises QtMainExecutor, which runs posted work on the GUI thread through the Qt event loop.
 * Work is posted from several threads, then the loop is driven either until a condition holds
 * (runLoopUntil) or for a fixed number of passes (runQueuedEvents). The tests check the order
 * within each poster and that Executor::current names the executor while work runs. They also
 * check that work posted from work queues behind events already pending. Finally, shutdown,
 * destroying the executor, or destroying the object it is attached to must drop everything still
 * queued or posted later.
 */
#include "app/shell/qt_main_executor.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velunor {
namespace {

// Runs the event loop until done() holds; the timer only ends a loop that would never end.
bool runLoopUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    // Polls every millisecond, since the posted work gives no signal of its own when it finishes.
    check.start(1);
    // After 20 s the loop quits anyway, and the final done() call reports the failure to the
    // caller.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Runs the events queued now and those they queue, without waiting for any.
void runQueuedEvents() {
    // Ten passes let work that posts work run through several generations; a longer chain is left
    // unrun.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
}

TEST(QtMainExecutor, RunsEveryPostOnTheGuiThreadInTheOrderOfEachPoster) {
    QtMainExecutor executor;
    constexpr int threads = 4, perThread = 500, fromMain = 50;
    struct Ran {
        int poster, sequence;
        bool onGuiThread, currentIsExecutor;
    };
    std::vector<Ran> ran;  // touched only by work, which runs on the GUI thread
    auto record = [&](int poster, int sequence) {
        return [&, poster, sequence] {
            // Each closure records at run time whether it is on the application's thread and
            // whether the executor reports itself as current.
            ran.push_back({poster, sequence, QThread::currentThread() == QCoreApplication::instance()->thread(),
                           async::Executor::current() == &executor});
        };
    };

    std::vector<std::thread> posters;
    // Posts from the four threads interleave freely; only the order within one poster is checked.
    for (int poster = 1; poster <= threads; ++poster)
        posters.emplace_back([&, poster] {
            for (int sequence = 0; sequence < perThread; ++sequence) executor.post(record(poster, sequence));
        });
    for (int sequence = 0; sequence < fromMain; ++sequence) executor.post(record(0, sequence));
    for (auto& poster : posters) poster.join();

    // 4 threads × 500 posts plus 50 from the main thread, 2050 items in all.
    ASSERT_TRUE(runLoopUntil([&] { return ran.size() == threads * perThread + fromMain; }));
    // next[p] is the sequence expected next from poster p: index 0 is the main thread, 1 to 4 the
    // worker threads. For example, poster 2's items must arrive as 0, 1, 2 … 499, even with other
    // posters' items between them.
    std::vector<int> next(threads + 1, 0);
    for (const auto& item : ran) {
        EXPECT_TRUE(item.onGuiThread);
        EXPECT_TRUE(item.currentIsExecutor);
        EXPECT_EQ(item.sequence, next[item.poster]++) << "poster " << item.poster;
    }
}

TEST(QtMainExecutor, WorkPostedByWorkWaitsForEventsAlreadyQueued) {
    QtMainExecutor executor;
    std::vector<std::string> order;
    executor.post([&] {
        order.push_back("first");
        // A queued Qt event is posted during the first item; the expected order shows that the
        // nested post runs only after that event, not in the same pass.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { order.push_back("event"); }, Qt::QueuedConnection);
        executor.post([&] { order.push_back("second"); });
    });
    runQueuedEvents();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "event", "second"}));
}

// Destroying it posts again, as an abandoned callback bridge of the async kit does.
struct PostsWhenDestroyed {
    QtMainExecutor* executor;
    std::shared_ptr<std::atomic<int>> ran;
    ~PostsWhenDestroyed() {
        if (executor) executor->post([ran = ran] { ++*ran; });
    }
};

TEST(QtMainExecutor, DropsWorkPostedAfterShutdown) {
    QtMainExecutor executor;
    auto ran = std::make_shared<std::atomic<int>>(0);
    executor.post([ran] { ++*ran; });
    auto reposting = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{&executor, ran});
    executor.post([reposting] {});
    // After reset, the queued empty lambda holds the last reference, so the repost happens only
    // when shutdown discards that lambda; the test expects that repost to be dropped too.
    reposting.reset();

    executor.shutdown();
    EXPECT_TRUE(executor.isShutDown());
    std::vector<std::thread> late;
    for (int poster = 0; poster < 4; ++poster)
        late.emplace_back([&executor, ran] {
            for (int i = 0; i < 200; ++i) {
                executor.post([ran] { ++*ran; });
                // Each late post also carries a closure whose destruction posts again, so
                // discarding late work must neither run anything nor keep reposting.
                auto again = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{&executor, ran});
                executor.post([again] {});
            }
        });
    for (auto& thread : late) thread.join();
    runQueuedEvents();
    // Zero means nothing ran: not the first post, not the reposts from destructors, and not any
    // late post.
    EXPECT_EQ(*ran, 0);
}

TEST(QtMainExecutor, ShutsDownWhenWhatItIsAttachedToIsDestroyed) {
    auto application = std::make_unique<QObject>();  // stands for the application object
    QtMainExecutor executor(application.get());
    int ran = 0;
    executor.post([&] { ++ran; });
    // Destroying the attached QObject shuts the executor down at once, before any event turn, so
    // the earlier post never runs.
    application.reset();
    EXPECT_TRUE(executor.isShutDown());
    executor.post([&] { ++ran; });
    runQueuedEvents();
    EXPECT_EQ(ran, 0);
}

TEST(QtMainExecutor, ADestroyedExecutorLeavesNoEventBehind) {
    int ran = 0;
    auto executor = std::make_unique<QtMainExecutor>();
    executor->post([&] { ++ran; });
    // The post is still pending when the executor is destroyed; later event passes must not run
    // it.
    executor.reset();
    runQueuedEvents();
    EXPECT_EQ(ran, 0);
}

TEST(QtMainExecutor, ShutdownWhileOtherThreadsPost) {
    QtMainExecutor executor;
    std::atomic<int> posted = 0;
    std::atomic<bool> offGuiThread = false;
    const auto* guiThread = QCoreApplication::instance()->thread();
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 4; ++poster)
        posters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                executor.post([&] {
                    if (QThread::currentThread() != guiThread) offGuiThread = true;
                });
                ++posted;
            }
        });
    // Shutdown happens while posters are still running, once more than 1000 posts are in, so
    // posting during and after shutdown is exercised from other threads.
    ASSERT_TRUE(runLoopUntil([&] { return posted > 1000; }));
    executor.shutdown();
    for (auto& poster : posters) poster.join();
    runQueuedEvents();
    // Whatever ran before shutdown must still have run on the GUI thread.
    EXPECT_FALSE(offGuiThread);
}

}  // namespace
}  // namespace velunor
