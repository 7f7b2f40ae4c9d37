// Timers for the kit: deadlines are instants of the platform's monotonic clock (the boot-time clock,
// which keeps counting while the machine sleeps). The real clock wakes its timers from a thread of
// its own; the fake clock only when a test advances it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/monotonic_clock.h"
#include "platform/unique_fd.h"

namespace velunor::async {

class ManualExecutor;

// Timer scheduling on top of a monotonic clock, which tells the time.
class Clock {
public:
    using Instant = platform::MonotonicClock::Instant;
    using Duration = platform::MonotonicClock::Duration;
    using TimerID = uint64_t;

    explicit Clock(const platform::MonotonicClock& time) : time_(time) {}
    virtual ~Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    Instant now() const { return time_.now(); }
    // Calls fire once, at or after deadline, on a thread of the clock's choosing, unless the timer
    // is cancelled first. fire must be short: it only hands work on.
    virtual TimerID schedule(Instant deadline, std::function<void()> fire) = 0;
    // Drops a timer that has not fired; unknown or fired timers are ignored.
    virtual void cancel(TimerID timer) = 0;

private:
    const platform::MonotonicClock& time_;
};

// Timers ordered by deadline, then by scheduling order.
class TimerQueue {
public:
    Clock::TimerID add(Clock::Instant deadline, std::function<void()> fire);
    bool remove(Clock::TimerID timer);
    // Removes and returns the earliest timer due at or before limit.
    bool popDue(Clock::Instant limit, Clock::Instant& deadline, std::function<void()>& fire);
    bool earliest(Clock::Instant& deadline) const;
    std::size_t size() const { return timers_.size(); }

private:
    using Key = std::pair<Clock::Instant, Clock::TimerID>;
    std::map<Key, std::function<void()>> timers_;
    std::map<Clock::TimerID, Clock::Instant> deadlines_;
    Clock::TimerID nextID_ = 1;
};

// The real clock: the system's monotonic clock, its timers on a timerfd served by one thread.
class BootTimeClock final : public Clock {
public:
    BootTimeClock();
    ~BootTimeClock() override;

    // The process's clock; never destroyed.
    static BootTimeClock& shared();

    TimerID schedule(Instant deadline, std::function<void()> fire) override;
    void cancel(TimerID timer) override;

private:
    void run();
    void wake();

    mutable std::mutex mutex_;
    TimerQueue timers_;
    bool stopping_ = false;
    platform::UniqueFd timerFD_;
    platform::UniqueFd eventFD_;
    std::thread thread_;
};

namespace detail {
// Owns the fake time, so that it exists before the Clock that reads it.
struct FakeTime {
    explicit FakeTime(platform::MonotonicClock::Instant start) : time(start) {}
    platform::FakeMonotonicClock time;
};
}  // namespace detail

// Timers on the platform's fake monotonic clock. Time stands still until advanced; timers fire in
// deadline order (ties in scheduling order), each with now() at its deadline.
class FakeClock final : private detail::FakeTime, public Clock {
public:
    explicit FakeClock(Instant start = Instant(std::chrono::hours(1)));

    TimerID schedule(Instant deadline, std::function<void()> fire) override;
    void cancel(TimerID timer) override;

    // Moves time forward by by, firing every timer that falls due on the way.
    void advance(Duration by);
    // The same, but runs the executor until idle after every timer (and before the first), so work
    // woken by one timer may schedule the next within the same advance.
    void advanceAndRun(Duration by, ManualExecutor& executor);

    std::size_t pendingTimerCount() const;
    // Deadline of the earliest pending timer.
    bool nextDeadline(Instant& deadline) const;

    // Drops the pending timers; what that ends may cancel other timers of this clock.
    ~FakeClock() override;

private:
    void advanceImpl(Duration by, ManualExecutor* executor);

    mutable std::mutex mutex_;
    TimerQueue timers_;
};

}  // namespace velunor::async
