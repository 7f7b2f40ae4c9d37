/*
 * Supplies the boot-time clock and a test fake behind the MonotonicClock interface. The real clock
 * reads BootClock and blocks the calling thread. One instance is created and never deleted, so
 * both the reference and the non-owning shared pointer stay valid. The fake keeps its time and its
 * record of sleeps under one mutex, and only positive steps move its time.
 */
#include "platform/monotonic_clock.h"

#include <time.h>

#include <thread>

namespace velunor::platform {
namespace {

class SystemMonotonicClock final : public MonotonicClock {
public:
    Instant now() const override { return BootClock::now(); }
    void sleepFor(Duration duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    // The two parts sum in nanoseconds; for example, tv_sec 3 and tv_nsec 500 give 3000000500 ns.
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

MonotonicClock::Duration MonotonicClock::seconds(double value) {
    // duration_cast truncates toward zero, so 1.5e-9 seconds becomes 1 ns.
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

const MonotonicClock& systemMonotonicClock() {
    static const SystemMonotonicClock* clock = new SystemMonotonicClock();
    return *clock;
}

std::shared_ptr<const MonotonicClock> sharedSystemMonotonicClock() {
    // Shares nothing: the clock is never destroyed.
    return std::shared_ptr<const MonotonicClock>(std::shared_ptr<void>(), &systemMonotonicClock());
}

FakeMonotonicClock::FakeMonotonicClock(Instant start) : now_(start) {}

MonotonicClock::Instant FakeMonotonicClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void FakeMonotonicClock::sleepFor(Duration duration) const {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // A zero or negative sleep is still recorded but leaves the time where it is.
    if (duration > Duration::zero()) now_ += duration;
}

void FakeMonotonicClock::advance(Duration by) {
    std::lock_guard lock(mutex_);
    if (by > Duration::zero()) now_ += by;
}

std::vector<MonotonicClock::Duration> FakeMonotonicClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

double FakeMonotonicClock::sleptSeconds() const {
    std::lock_guard lock(mutex_);
    Duration total{};
    // Negative sleeps lower this total even though they never moved the time.
    for (const auto sleep : sleeps_) total += sleep;
    return std::chrono::duration<double>(total).count();
}

}  // namespace velunor::platform
