/*
 * Tests the coroutine toolkit: a ManualExecutor that runs queued work only when the test calls
 * runUntilIdle or runUntil, a FakeClock whose timers fire only when the test advances it, sleeps,
 * cancellation, work moved to a BackgroundPool, callback bridging and lifetime rules. Most tests
 * spawn Tasks onto the executor, move fake time and then check a shared log of what ran and at
 * what second. Because nothing runs until the test drives the executor, the order of steps within
 * each test is fully deterministic. The last tests check the real boot-time clock instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/async/background.h"
#include "app/async/clock.h"
#include "app/async/executor.h"
#include "app/async/sleep.h"
#include "app/async/task.h"

using namespace velunor::async;
using namespace std::chrono_literals;

namespace {

struct AsyncKitTest : testing::Test {
    ManualExecutor main;
    FakeClock clock;
    std::vector<std::string> log;
};

// Logs the name, then " cancelled" when the sleep did not elapse, then the clock's whole seconds
// at resumption, e.g. "a@1014" for a start of 1000 woken after a 14 s advance.
Task<void> sleeper(FakeClock& clock, Clock::Duration duration, std::string name, std::vector<std::string>& log) {
    const auto outcome = co_await sleepFor(clock, duration);
    log.push_back(
        name + (outcome == SleepOutcome::elapsed ? "" : " cancelled") + "@" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count()));
}

TEST_F(AsyncKitTest, SleepersWakeInDeadlineOrderNotStartOrder) {
    // The fake clock's starting time is read rather than assumed, so expected stamps are built as
    // start plus an offset.
    const auto start = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    spawn(main, sleeper(clock, 30s, "c", log));
    spawn(main, sleeper(clock, 5s, "a", log));
    spawn(main, sleeper(clock, 15s, "b", log));
    spawn(main, sleeper(clock, 15s, "b2", log));  // same deadline: scheduling order
    main.runUntilIdle();
    // One run lets every sleeper register its timer and suspend; time has not moved, so none has
    // fired.
    EXPECT_EQ(clock.pendingTimerCount(), 4u);

    auto at = [&](int seconds) { return "@" + std::to_string(start + seconds); };
    clock.advance(14s);  // wakes are queued; the woken task runs later and sees the new time
    main.runUntilIdle();
    // a's deadline was 5 s, yet it logs 14 because it ran after the advance finished; b's 15 s
    // deadline is still ahead.
    EXPECT_EQ(log, (std::vector<std::string>{"a" + at(14)}));

    clock.advanceAndRun(100s, main);  // each sleeper runs at its own deadline
    // b and b2 share the 15 s deadline and wake in spawn order; c follows at 30.
    EXPECT_EQ(log, (std::vector<std::string>{"a" + at(14), "b" + at(15), "b2" + at(15), "c" + at(30)}));
    EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(AsyncKitTest, AdvanceWithoutRunningOnlyQueuesWakeUpsInDeadlineOrder) {
    spawn(main, sleeper(clock, 2s, "late", log));
    spawn(main, sleeper(clock, 1s, "early", log));
    main.runUntilIdle();
    clock.advance(5s);
    EXPECT_TRUE(log.empty());  // nothing runs outside the executor
    // One queued wake-up per expired timer, still waiting for the executor.
    EXPECT_EQ(main.pendingCount(), 2u);
    main.runUntilIdle();
    ASSERT_EQ(log.size(), 2u);
    // early's 1 s deadline queues its wake-up first, although late was spawned first.
    EXPECT_EQ(log[0].substr(0, 5), "early");
    EXPECT_EQ(log[1].substr(0, 4), "late");
}

TEST_F(AsyncKitTest, ALoopOfSleepsRunsAtEachDeadlineWithinOneAdvance) {
    // A scheduler: work, then pause, measured from the end of the work.
    std::vector<long> ranAt;
    auto scheduler = [](FakeClock& clock, std::vector<long>& ranAt) -> Task<void> {
        // Cancellation is checked once per pass, so a cancelled sleep ends the loop at its next
        // check.
        while (!co_await isCancelled()) {
            ranAt.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
            // The first two pauses are 5 s and later ones 30 s, giving runs at 0, 5, 10, 40 and 70
            // within the single 70 s advance.
            co_await sleepFor(clock, ranAt.size() < 3 ? 5s : 30s);
        }
    };
    const long start = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    auto handle = spawn(main, scheduler(clock, ranAt));
    clock.advanceAndRun(70s, main);
    EXPECT_EQ(ranAt, (std::vector<long>{start, start + 5, start + 10, start + 40, start + 70}));
    // Cancel wakes the pending 30 s sleep; the loop then sees the cancellation and the task
    // finishes, dropping its timer.
    handle.cancel();
    main.runUntilIdle();
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(AsyncKitTest, CancellingATaskEndsItsSleepAtOnceAndLaterSleepsToo) {
    std::vector<SleepOutcome> outcomes;
    auto body = [](FakeClock& clock, std::vector<SleepOutcome>& outcomes) -> Task<void> {
        outcomes.push_back(co_await sleepFor(clock, 60s));
        // A sleep started after cancellation reports cancelled at once, without waiting 60 s or
        // registering a timer.
        outcomes.push_back(co_await sleepFor(clock, 60s));
        outcomes.push_back(co_await isCancelled() ? SleepOutcome::cancelled : SleepOutcome::elapsed);
    };
    auto handle = spawn(main, body(clock, outcomes));
    main.runUntilIdle();
    handle.cancel();
    EXPECT_EQ(clock.pendingTimerCount(), 0u);  // the timer is dropped with the sleep
    main.runUntilIdle();
    EXPECT_EQ(outcomes,
              (std::vector<SleepOutcome>{SleepOutcome::cancelled, SleepOutcome::cancelled, SleepOutcome::cancelled}));
    EXPECT_TRUE(handle.isDone());
}

TEST_F(AsyncKitTest, PostedWorkAndSpawnedTasksRunFirstInFirstOut) {
    auto step = [](std::vector<std::string>& log, std::string name) -> Task<void> {
        log.push_back(name);
        co_return;
    };
    // Posted callbacks and spawned tasks join one queue, so they interleave in the order they were
    // added.
    main.post([&] { log.push_back("work 1"); });
    spawn(main, step(log, "task 1"));
    main.post([&] { log.push_back("work 2"); });
    spawn(main, step(log, "task 2"));
    EXPECT_TRUE(log.empty());  // spawning never runs anything inline
    main.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"work 1", "task 1", "work 2", "task 2"}));
}

TEST_F(AsyncKitTest, OffMainWorkResumesOnTheMainExecutorInOrder) {
    BackgroundPool pool;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id workThread;
    std::vector<bool> resumedOnMain;
    int result = 0;

    auto body = [&]() -> Task<void> {
        log.push_back("before");
        result = co_await runOffMain(
            [&] {
                workThread = std::this_thread::get_id();
                return 42;
            },
            pool);
        // runOffMain runs the callable on a pool thread, then resumes the coroutine on the
        // executor it came from, here on the test's own thread.
        resumedOnMain.push_back(Executor::current() == &main && std::this_thread::get_id() == mainThread);
        co_await runOffMain([] {}, pool);
        resumedOnMain.push_back(Executor::current() == &main);
        log.push_back("after");
    };
    auto handle = spawn(main, body());
    // Posted after the spawn, so it runs once the task has reached its first runOffMain, which
    // puts it between "before" and "after".
    main.post([&] { log.push_back("queued behind start"); });
    // Drives the executor until the predicate holds or 5 s pass, and reports which one happened.
    ASSERT_TRUE(main.runUntil([&] { return handle.isDone(); }, 5s));

    EXPECT_EQ(result, 42);
    EXPECT_NE(workThread, mainThread);
    EXPECT_EQ(resumedOnMain, (std::vector<bool>{true, true}));
    EXPECT_EQ(log, (std::vector<std::string>{"before", "queued behind start", "after"}));
}

TEST_F(AsyncKitTest, ExceptionsTravelBackFromOffMainWorkAndNestedTasks) {
    BackgroundPool pool;
    std::string caught;
    auto failing = [&]() -> Task<int> {
        // The exception thrown on the pool thread is rethrown at this co_await and leaves
        // failing() to reach its awaiter.
        co_return co_await runOffMain([]() -> int { throw std::runtime_error("probe failed"); }, pool);
    };
    auto body = [&]() -> Task<void> {
        try {
            (void)co_await failing();
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
        // An uncaught exception ends the task and is kept in handle.error() rather than escaping
        // runUntil.
        throw std::logic_error("task ended with an error");
    };
    auto handle = spawn(main, body());
    ASSERT_TRUE(main.runUntil([&] { return handle.isDone(); }, 5s));
    EXPECT_EQ(caught, "probe failed");
    ASSERT_TRUE(handle.error());
    EXPECT_THROW(std::rethrow_exception(handle.error()), std::logic_error);
}

TEST_F(AsyncKitTest, CallbackBridgeTakesTheFirstCompletionAndReportsAbandonment) {
    int value = 0;
    bool abandoned = false;
    Resumer<int>* kept = nullptr;
    std::optional<Resumer<int>> storage;
    auto body = [&]() -> Task<void> {
        // The coroutine stays suspended until the Resumer given to the callback is completed; the
        // copy kept in storage outlives the callback.
        value = co_await awaitCallback<int>([&](Resumer<int> done) {
            storage.emplace(done);
            kept = &*storage;
        });
        try {
            // The Resumer is destroyed without being completed, so this await throws
            // BrokenPromise.
            co_await awaitCallback<void>([](Resumer<void>) {});  // dropped without completing
        } catch (const BrokenPromise&) {
            abandoned = true;
        }
    };
    auto handle = spawn(main, body());
    main.runUntilIdle();
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->resume(7));
    // Only the first completion counts; a later one returns false and leaves the value at 7.
    EXPECT_FALSE(kept->resume(8));
    main.runUntilIdle();
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(abandoned);
    EXPECT_TRUE(handle.isDone());
}

// Once nothing can wake a task (its clock or its executor went away with the wake-up pending), the
// task is destroyed rather than left suspended: what it holds is released and its handle ends.
TEST(AsyncKitLifetimeTest, ATaskNothingCanWakeAnyMoreIsDestroyed) {
    // In one case the task is still sleeping when the clock goes; in the other, cancelling has
    // already queued its wake-up on the executor.
    for (const bool cancelledFirst : {false, true}) {
        SCOPED_TRACE(cancelledFirst ? "cancelled, wake-up queued" : "sleeping");
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        TaskHandle handle;
        {
            ManualExecutor executor;
            {
                FakeClock clock;
                auto body = [](FakeClock& clock, std::shared_ptr<int> held) -> Task<void> {
                    co_await sleepFor(clock, 60s);
                    ++*held;
                };
                handle = spawn(executor, body(clock, std::move(held)));
                executor.runUntilIdle();
                if (cancelledFirst) handle.cancel();
            }
            // A sleeping task is destroyed along with the clock, which releases held; a cancelled
            // one lives on until its queued wake-up disappears with the executor.
            EXPECT_EQ(watch.expired(), !cancelledFirst);
        }
        EXPECT_TRUE(watch.expired());
        ASSERT_TRUE(handle.isDone());
        // A task destroyed this way finishes with BrokenPromise as its error.
        EXPECT_THROW(std::rethrow_exception(handle.error()), BrokenPromise);
    }
}

// Whoever runs the work another thread posted may destroy the executor at once: the posting thread
// must be done with it by then (a ThreadSanitizer build reports it otherwise).
TEST(AsyncKitLifetimeTest, AnExecutorMayGoAsSoonAsWorkPostedFromAnotherThreadRan) {
    // Repeated for 50 rounds so that a timing-dependent overlap has a chance to show up.
    for (int round = 0; round < 50; ++round) {
        auto executor = std::make_unique<ManualExecutor>();
        bool ran = false;
        std::thread poster([&] { executor->post([&] { ran = true; }); });
        EXPECT_TRUE(executor->runUntil([&] { return ran; }, 5s));
        // The poster may still be returning from post here; join comes only after the executor is
        // gone.
        executor.reset();
        poster.join();
    }
}

TEST(BootTimeClockTest, CountsFromBootTimeAndFiresAPastDeadline) {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const auto before = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    BootTimeClock clock;
    // The clock reads CLOCK_BOOTTIME, so it cannot show a time earlier than a reading taken before
    // it.
    EXPECT_GE(clock.now().time_since_epoch(), before);

    ManualExecutor main;
    bool woke = false;
    // A deadline already in the past still completes as elapsed, without waiting.
    auto body = [&]() -> Task<void> { woke = co_await sleepUntil(clock, clock.now() - 1s) == SleepOutcome::elapsed; };
    auto handle = spawn(main, body());
    ASSERT_TRUE(main.runUntil([&] { return handle.isDone(); }, 5s));
    EXPECT_TRUE(woke);
}

}  // namespace
