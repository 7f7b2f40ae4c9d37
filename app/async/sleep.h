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
// Held by the clock's timer and by the resumption it posts; the cancellation callback only observes
// it, since the task's own frames keep that callback registered.
struct SleepCore {
    std::atomic<bool> finished{false};
    SleepOutcome outcome = SleepOutcome::elapsed;
    Executor* executor = nullptr;
    std::coroutine_handle<> waiter;
    std::shared_ptr<TaskLifetime> lifetime;
    Clock* clock = nullptr;
    Clock::TimerID timer = 0;

    static bool finish(const std::shared_ptr<SleepCore>& core, SleepOutcome result) {
        if (core->finished.exchange(true)) return false;
        core->outcome = result;
        // The posted step keeps the core (and through it the task) until the waiter has read it.
        core->executor->post([core] { core->waiter.resume(); });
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
        core->lifetime = context->lifetime.lock();
        core->clock = &clock_;
        core_ = core;
        core->timer = clock_.schedule(deadline_, [core] { detail::SleepCore::finish(core, SleepOutcome::elapsed); });
        registration_ = context->cancellation.onCancel([weakCore = std::weak_ptr<detail::SleepCore>(core)] {
            auto core = weakCore.lock();
            if (core && detail::SleepCore::finish(core, SleepOutcome::cancelled)) core->clock->cancel(core->timer);
        });
        return true;
    }
    SleepOutcome await_resume() {
        registration_.reset();
        if (auto core = core_.lock()) return core->outcome;
        return outcome_;
    }

private:
    Clock& clock_;
    Clock::Instant deadline_;
    SleepOutcome outcome_ = SleepOutcome::elapsed;
    std::weak_ptr<detail::SleepCore> core_;  // owned by the timer, then by the resumption
    CancellationRegistration registration_;
};

// co_await sleepUntil(clock, deadline): no tolerance; a deadline already past still goes through
// the executor's queue.
inline SleepAwaiter sleepUntil(Clock& clock, Clock::Instant deadline) { return SleepAwaiter(clock, deadline); }
inline SleepAwaiter sleepFor(Clock& clock, Clock::Duration duration) {
    return SleepAwaiter(clock, clock.now() + duration);
}

}  // namespace velunor::async
