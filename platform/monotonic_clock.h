// Time for intervals, deadlines, caches and waits: the boot-time clock, which never steps and keeps
// counting while the machine sleeps, so that a cache entry or a deadline is not stretched by a
// suspend. Components that wait take a MonotonicClock, so tests drive them with the fake.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace velunor::platform {

// CLOCK_BOOTTIME as a standard clock.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class MonotonicClock {
public:
    using Instant = BootClock::time_point;
    using Duration = BootClock::duration;

    virtual ~MonotonicClock() = default;
    virtual Instant now() const = 0;
    // Blocks the calling thread for `duration` (a fake moves its time on instead).
    virtual void sleepFor(Duration duration) const = 0;

    // Seconds as a duration.
    static Duration seconds(double value);
};

// The real clock; one for the process, never destroyed.
const MonotonicClock& systemMonotonicClock();
// The same clock for seams that hold their clock by shared pointer.
std::shared_ptr<const MonotonicClock> sharedSystemMonotonicClock();

// Time that stands still until a test moves it: by advance(), or by a sleep, which returns at once
// and is recorded. Thread-safe.
class FakeMonotonicClock final : public MonotonicClock {
public:
    explicit FakeMonotonicClock(Instant start = Instant(std::chrono::hours(1)));

    Instant now() const override;
    void sleepFor(Duration duration) const override;

    // Moves time on; a negative step does nothing.
    void advance(Duration by);

    // Every sleep so far, in order.
    std::vector<Duration> sleeps() const;
    double sleptSeconds() const;

private:
    mutable std::mutex mutex_;
    mutable Instant now_;
    mutable std::vector<Duration> sleeps_;
};

}  // namespace velunor::platform
