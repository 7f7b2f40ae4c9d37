// Sleeping inside a task: ends at the deadline or as soon as the task is cancelled, and continues on
// the task's executor either way.
#pragma once

#include <atomic>
#include <coroutine>
#include <memory>

#include "app/async/clock.h"
#include "app/async/task.h"

namespace velunor::async {

enum class SleepOutcome { elapsed, cancelled };

namespace detail {
struct SleepCore {
    std::atomic<bool> finished{false};
    SleepOutcome outcome = SleepOutcome::elapsed;
    Executor* executor = nullptr;
    std::coroutine_handle<> waiter;
    Clock* clock = nullptr;
    Clock::TimerID timer = 0;

    bool finish(SleepOutcome result) {
        if (finished.exchange(true)) return false;
        outcome = result;
        auto waiting = waiter;
        executor->post([waiting] { waiting.resume(); });
        return true;
    }
};
}  // namespace detail

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Clock::Instant deadline) : clock_(clock), deadline_(deadline) {}

    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> self) {
        const auto& context = self.promise().context;
        if (context->cancellation.isCancelled()) {
            outcome_ = SleepOutcome::cancelled;
            return false;
        }
        auto core = std::make_shared<detail::SleepCore>();
        core->executor = context->executor;
        core->waiter = self;
        core->clock = &clock_;
        core_ = core;
        core->timer = clock_.schedule(deadline_, [core] { core->finish(SleepOutcome::elapsed); });
        registration_ = context->cancellation.onCancel([core] {
            if (core->finish(SleepOutcome::cancelled)) core->clock->cancel(core->timer);
        });
        return true;
    }
    SleepOutcome await_resume() {
        registration_.reset();
        return core_ ? core_->outcome : outcome_;
    }

private:
    Clock& clock_;
    Clock::Instant deadline_;
    SleepOutcome outcome_ = SleepOutcome::elapsed;
    std::shared_ptr<detail::SleepCore> core_;
    CancellationRegistration registration_;
};

// co_await sleepUntil(clock, deadline): no tolerance; a deadline already past still goes through
// the executor's queue.
inline SleepAwaiter sleepUntil(Clock& clock, Clock::Instant deadline) { return SleepAwaiter(clock, deadline); }
inline SleepAwaiter sleepFor(Clock& clock, Clock::Duration duration) {
    return SleepAwaiter(clock, clock.now() + duration);
}

}  // namespace velunor::async
