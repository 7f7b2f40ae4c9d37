// How the protection model hands blocking work (service requests, installer calls, inspections) to
// another executor and continues on its own, and how it bounds a wait with a time limit.
//
// GCC 12 destroys an aggregate temporary (a lambda closure, a brace-initialised struct) twice when it
// is created inside a co_await expression. So a job is always bound to a name first:
//     auto job = [client] { return client->status(); };
//     auto status = co_await attemptOn(executor, job);
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/async/background.h"
#include "app/async/clock.h"
#include "app/async/executor.h"
#include "app/async/sleep.h"
#include "app/async/task.h"

namespace velunor::model_work {

// co_await runOn(executor, work): runs work() on executor (a worker pool, or a queue a test drives)
// and continues the awaiting task on its own executor; an exception thrown by work is rethrown there.
template <typename Work>
auto runOn(async::Executor& executor, Work work) {
    return async::runOffMain(std::move(work), executor);
}

// The value of one piece of work, or what it threw.
template <typename T>
struct Attempt {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename Work>
using AttemptOf = Attempt<
    std::conditional_t<std::is_void_v<std::invoke_result_t<Work&>>, std::monostate, std::invoke_result_t<Work&>>>;

// Like runOn, but a thrown error is returned instead of propagated, so the caller can await more
// work while it handles the failure.
template <typename Work>
async::Task<AttemptOf<Work>> attemptOn(async::Executor& executor, Work work) {
    AttemptOf<Work> attempt;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            co_await runOn(executor, std::move(work));
            attempt.value.emplace();
        } else {
            attempt.value.emplace(co_await runOn(executor, std::move(work)));
        }
    } catch (...) {
        attempt.error = std::current_exception();
    }
    co_return attempt;
}

// Shared by the operation task and the timer task of one withTaskTimeout call: the first completion
// resumes the waiting caller, later ones are dropped.
template <typename T>
class TimeoutCompletionBox {
public:
    explicit TimeoutCompletionBox(async::Resumer<std::optional<T>> continuation)
        : continuation_(std::move(continuation)) {}

    void setTasks(async::TaskHandle operation, async::TaskHandle timer) {
        std::lock_guard guard(lock_);
        operationTask_ = std::move(operation);
        timerTask_ = std::move(timer);
    }

    void complete(std::optional<T> result) {
        async::TaskHandle operation, timer;
        {
            std::lock_guard guard(lock_);
            if (didComplete_) return;
            didComplete_ = true;
            operation = operationTask_;
            timer = timerTask_;
        }
        // Harmless for the side that has finished; the other ends now instead of at its own pace.
        operation.cancel();
        timer.cancel();
        continuation_.resume(std::move(result));
    }

private:
    std::mutex lock_;
    bool didComplete_ = false;
    async::TaskHandle operationTask_;
    async::TaskHandle timerTask_;
    async::Resumer<std::optional<T>> continuation_;
};

namespace detail {
template <typename T>
async::Task<void> runTimedOperation(std::shared_ptr<TimeoutCompletionBox<T>> box, async::Task<T> operation) {
    std::optional<T> result;
    try {
        result.emplace(co_await std::move(operation));
    } catch (...) {
        // A failed operation ends the wait with no value.
    }
    box->complete(std::move(result));
}

template <typename T>
async::Task<void> runTimeoutTimer(std::shared_ptr<TimeoutCompletionBox<T>> box, async::Clock& clock,
                                  async::Clock::Duration limit) {
    co_await async::sleepFor(clock, limit);  // cancellation counts as the end of the period
    box->complete(std::nullopt);
}
}  // namespace detail

// The operation's value, or nothing when it threw or `limit` passed first. The operation and the
// timer run as two tasks on `executor`; an operation that loses is cancelled and whatever it
// produces later is ignored.
template <typename T>
async::Task<std::optional<T>> withTaskTimeout(async::Clock& clock, async::Executor& executor,
                                              async::Clock::Duration limit, std::function<async::Task<T>()> operation) {
    auto start = [&](async::Resumer<std::optional<T>> done) {
        auto box = std::make_shared<TimeoutCompletionBox<T>>(std::move(done));
        auto operationTask = async::spawn(executor, detail::runTimedOperation<T>(box, operation()));
        auto timerTask = async::spawn(executor, detail::runTimeoutTimer<T>(box, clock, limit));
        box->setTasks(std::move(operationTask), std::move(timerTask));
    };
    co_return co_await async::awaitCallback<std::optional<T>>(start);
}

}  // namespace velunor::model_work
