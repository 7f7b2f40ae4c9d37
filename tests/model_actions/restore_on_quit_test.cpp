// Giving access back when the application quits: one restore request, at most 3.0 s of waiting, and
// always the idle state afterwards; and the time limit underneath it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "app/async/sleep.h"
#include "app/model/engine/model_work.h"
#include "app/service/helper_client_error.h"
#include "tests/support/model_harness.h"

using namespace velunor;
using namespace velunor::testing;
using namespace std::chrono_literals;

namespace {

// Gives each test a fresh harness; the loop in the first test builds its own harness per state.
struct RestoreOnQuitTest : ::testing::Test {
    ModelHarness h;
};

TEST_F(RestoreOnQuitTest, NothingActiveSendsNothingAndResetsAtOnce) {
    // A stale lease and a "holding" mode with no targets both count as nothing held.
    HoldState stale = HoldState::idle();
    stale.leaseID = "OLD";
    HoldState emptyHold = HoldState::idle();
    emptyHold.mode = "holding";  // no targets: counts as nothing held
    for (const auto& state : {stale, emptyHold}) {
        ModelHarness harness;
        auto& model = harness.build();
        harness.adopt(state);
        ASSERT_EQ(model.holdState(), state);
        // The restore returns true, resets the state to idle and sends no control request at all.
        EXPECT_TRUE(harness.run(model.restoreForTermination()));
        EXPECT_EQ(model.holdState(), HoldState::idle());
        EXPECT_TRUE(harness.client->controlCalls().empty());
    }
}

TEST_F(RestoreOnQuitTest, AnAnswerEndsTheWaitAtOnce) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState(true));
    const auto start = h.clock.now();
    EXPECT_TRUE(h.run(model.restoreForTermination()));
    // The fake clock has not moved: the answer ended the wait well before the 3.0 s limit.
    EXPECT_EQ(h.clock.now(), start);
    EXPECT_EQ(h.client->controlCalls(), std::vector<ServiceCall>{ServiceCall::restoreAll});
    EXPECT_EQ(model.holdState(), HoldState::idle());
    EXPECT_FALSE(model.protectionStatus().isAnyProtectionEnabled);
    EXPECT_TRUE(h.observed.empty());
}

TEST_F(RestoreOnQuitTest, AFailedRequestEndsTheWaitAtOnceAndStillEndsIdle) {
    auto& model = h.build();
    h.adopt(ModelHarness::mutedState());
    // The restore request fails at once, yet the model still ends idle.
    h.client->scriptError(ServiceCall::restoreAll, HelperClientError::helperUnreachable());
    EXPECT_TRUE(h.run(model.restoreForTermination()));
    EXPECT_EQ(model.holdState(), HoldState::idle());
}

TEST_F(RestoreOnQuitTest, ASilentDaemonIsGivenUpAfterThreeSecondsAndItsLateAnswerIgnored) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    HoldState late = ModelHarness::heldState(true);
    late.lastRestoreReason = "late";
    // The late answer carries a distinct restore reason, so it would show if the model took it.
    h.client->scriptResult(ServiceCall::restoreAll, true, "Restore issued.", late);
    model.setTransientMessage("before quit");

    auto quit = async::spawn(h.main, model.restoreForTermination());
    // After 2999 ms on the user-initiated executor, the request is still unanswered and the hold
    // still shows.
    h.advance(2999ms, &h.userInitiated);  // the request is out; the daemon does not answer
    EXPECT_FALSE(quit.isDone());
    EXPECT_TRUE(model.isHolding());
    // One more millisecond reaches exactly 3.0 s, which ends the wait with the idle state.
    h.advance(1ms, &h.userInitiated);
    EXPECT_TRUE(quit.isDone());
    EXPECT_EQ(model.holdState(), HoldState::idle());

    // The late answer changes neither the state nor the message, and restoreAll was sent only
    // once.
    h.settle();  // the answer arrives 5 s in, long after the model gave up
    h.advance(2s);
    EXPECT_EQ(h.client->count(ServiceCall::restoreAll), 1);
    EXPECT_EQ(model.holdState(), HoldState::idle());
    EXPECT_EQ(model.transientMessage(), "before quit");
    EXPECT_TRUE(h.observed.empty());
}

TEST_F(RestoreOnQuitTest, RunsEvenWhileAnActionIsUnderWay) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    auto action = async::spawn(h.main, model.setMicrophoneMuted(true, PrivacyActionSource::menu()));
    h.runMain();
    // The action is still busy when the quit restore starts.
    ASSERT_TRUE(inside(model).isBusy());
    auto quit = async::spawn(h.main, model.restoreForTermination());
    h.settle();
    EXPECT_TRUE(quit.isDone());
    // The restore runs despite the busy action and sends exactly one restoreAll.
    EXPECT_EQ(h.client->count(ServiceCall::restoreAll), 1);
}

// ---- The time limit

async::Task<int> answerAfter(async::Clock& clock, async::Clock::Duration delay, int value, bool& sawCancellation) {
    // sleepFor reports whether it ran out or was cancelled. The flag records a cancellation, so
    // the test can tell whether the losing operation was stopped.
    const auto outcome = co_await async::sleepFor(clock, delay);
    sawCancellation = outcome == async::SleepOutcome::cancelled;
    co_return value;
}

async::Task<int> failAtOnce() {
    // The operation fails as soon as it runs; co_return only makes the function a coroutine.
    throw std::runtime_error("no");
    co_return 0;
}

// done separates a finished run whose result is nullopt from one that has not finished.
struct Timed {
    std::optional<int> result;
    bool done = false;
};

// Runs the operation under a 3 s limit and records both the result and the fact that the await
// returned.
async::Task<void> timed(async::Clock& clock, async::Executor& executor, std::function<async::Task<int>()> operation,
                        Timed& out) {
    out.result = co_await model_work::withTaskTimeout<int>(clock, executor, 3s, operation);
    out.done = true;
}

TEST(TaskTimeoutTest, FirstCompletionWins) {
    struct Case {
        const char* name;
        async::Clock::Duration operationTakes;
        bool throws;
        std::optional<int> result;
        async::Clock::Duration resumesAfter;
        bool operationCancelled;
    };
    // A 1 s value wins with 7 at 1 s. A 5 s operation loses at 3 s and is cancelled. A failure
    // ends at 0 s with no value.
    const std::vector<Case> cases = {
        {"value first", 1s, false, 7, 1s, false},
        {"time limit first", 5s, false, std::nullopt, 3s, true},
        {"thrown at once", 0s, true, std::nullopt, 0s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::ManualExecutor executor;
        async::FakeClock clock;
        bool sawCancellation = false;
        std::function<async::Task<int>()> operation = [&] {
            return c.throws ? failAtOnce() : answerAfter(clock, c.operationTakes, 7, sawCancellation);
        };
        Timed out;
        const auto start = clock.now();
        async::spawn(executor, timed(clock, executor, operation, out));
        executor.runUntilIdle();
        // Moves the fake clock to each next deadline until the wait returns. If the run is
        // unfinished and no deadline is pending, the assertion stops the case instead of looping
        // for ever.
        while (!out.done) {
            async::Clock::Instant next;
            ASSERT_TRUE(clock.nextDeadline(next));
            clock.advanceAndRun(next - clock.now(), executor);
        }
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(clock.now() - start, c.resumesAfter);
        EXPECT_EQ(sawCancellation, c.operationCancelled);  // the loser is cancelled
        // Ten more seconds leave the result unchanged, so the caller is resumed only once.
        clock.advanceAndRun(10s, executor);                // nothing resumes the caller twice
        EXPECT_EQ(out.result, c.result);
    }
}

}  // namespace
