// Clocks for waiting: deadlines are instants of the boot-time clock, which keeps counting while the
// machine sleeps. The real clock wakes its timers from a thread of its own; the fake clock only when
// a test advances it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace velunor::async {

class ManualExecutor;

// CLOCK_BOOTTIME as a standard clock: monotonic, and counts time spent suspended.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class Clock {
public:
    using Instant = BootClock::time_point;
    using Duration = BootClock::duration;
    using TimerID = uint64_t;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Calls fire once, at or after deadline, on a thread of the clock's choosing, unless the timer
    // is cancelled first. fire must be short: it only hands work on.
    virtual TimerID schedule(Instant deadline, std::function<void()> fire) = 0;
    // Drops a timer that has not fired; unknown or fired timers are ignored.
    virtual void cancel(TimerID timer) = 0;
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

// The real clock: a timerfd on CLOCK_BOOTTIME served by one thread.
class BootTimeClock final : public Clock {
public:
    BootTimeClock();
    ~BootTimeClock() override;
    BootTimeClock(const BootTimeClock&) = delete;
    BootTimeClock& operator=(const BootTimeClock&) = delete;

    // The process's clock; never destroyed.
    static BootTimeClock& shared();

    Instant now() const override { return BootClock::now(); }
    TimerID schedule(Instant deadline, std::function<void()> fire) override;
    void cancel(TimerID timer) override;

private:
    void run();
    void wake();

    mutable std::mutex mutex_;
    TimerQueue timers_;
    bool stopping_ = false;
    int timerFD_ = -1;
    int eventFD_ = -1;
    std::thread thread_;
};

// A clock that stands still until advanced. Timers fire in deadline order (ties in scheduling
// order), each with now() at its deadline.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Instant start = Instant(std::chrono::hours(1)));

    Instant now() const override;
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
    Instant now_;
    TimerQueue timers_;
};

}  // namespace velunor::async
