/*
 * Provides two timer schedulers over a shared TimerQueue, which keeps timers in a map keyed by
 * deadline and id, plus a map from id back to deadline so that removal by id needs no search.
 * BootTimeClock serves its queue from one thread that blocks in poll on two descriptors: a timerfd
 * armed for the earliest deadline, and an eventfd that schedule and the destructor write to.
 * FakeClock fires nothing until it is advanced, then pops due timers in order and moves fake time
 * to each deadline. Both run timer callbacks outside their mutex.
 */
#include "app/async/clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "app/async/executor.h"

namespace velunor::async {

Clock::TimerID TimerQueue::add(Clock::Instant deadline, std::function<void()> fire) {
    const Clock::TimerID id = nextID_++;
    // Equal deadlines fall back to the id, which grows with each call, so ties fire in scheduling
    // order.
    timers_.emplace(Key{deadline, id}, std::move(fire));
    deadlines_.emplace(id, deadline);
    return id;
}

bool TimerQueue::remove(Clock::TimerID timer) {
    auto found = deadlines_.find(timer);
    if (found == deadlines_.end()) return false;
    timers_.erase(Key{found->second, timer});
    deadlines_.erase(found);
    return true;
}

bool TimerQueue::popDue(Clock::Instant limit, Clock::Instant& deadline, std::function<void()>& fire) {
    if (timers_.empty() || timers_.begin()->first.first > limit) return false;
    auto first = timers_.begin();
    deadline = first->first.first;
    fire = std::move(first->second);
    // The id entry is erased first, while `first` still refers to a live node.
    deadlines_.erase(first->first.second);
    timers_.erase(first);
    return true;
}

bool TimerQueue::earliest(Clock::Instant& deadline) const {
    if (timers_.empty()) return false;
    deadline = timers_.begin()->first.first;
    return true;
}

// --- BootTimeClock

// The timerfd counts on CLOCK_BOOTTIME, the clock the platform's monotonic instants are taken on.
BootTimeClock::BootTimeClock() : Clock(platform::systemMonotonicClock()) {
    timerFD_.reset(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timerFD_.valid()) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    eventFD_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!eventFD_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
}

BootTimeClock::~BootTimeClock() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    thread_.join();
}

BootTimeClock& BootTimeClock::shared() {
    static BootTimeClock* clock = new BootTimeClock();
    return *clock;
}

Clock::TimerID BootTimeClock::schedule(Instant deadline, std::function<void()> fire) {
    TimerID id;
    {
        std::lock_guard lock(mutex_);
        id = timers_.add(deadline, std::move(fire));
    }
    // Wakes the thread so it rearms the timerfd, in case the new deadline is earlier than the
    // armed one.
    wake();
    return id;
}

void BootTimeClock::cancel(TimerID timer) {
    std::lock_guard lock(mutex_);
    timers_.remove(timer);
}

void BootTimeClock::wake() {
    const uint64_t one = 1;
    while (write(eventFD_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
}

void BootTimeClock::run() {
    while (true) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            Instant deadline;
            std::function<void()> fire;
            const Instant now = this->now();
            while (timers_.popDue(now, deadline, fire)) due.push_back(std::move(fire));
            itimerspec spec{};
            if (timers_.earliest(deadline)) {
                const auto ns = deadline.time_since_epoch().count();
                spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            }
            // An all-zero itimerspec disarms the timerfd when no timer is pending. Otherwise it is
            // armed at an absolute time, e.g. 3'500'000'000 ns becomes 3 s and 500'000'000 ns.
            timerfd_settime(timerFD_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
        }
        for (auto& fire : due) fire();
        if (!due.empty()) continue;  // timers may have come due while firing

        pollfd fds[2] = {{timerFD_.get(), POLLIN, 0}, {eventFD_.get(), POLLIN, 0}};
        // Blocks with no timeout. An interrupted poll loops back; any other poll error ends the
        // thread.
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        uint64_t count;
        // Reading drains the expiration count and the eventfd counter, so the descriptors stop
        // reporting readable.
        if (fds[0].revents & POLLIN) (void)!read(timerFD_.get(), &count, sizeof count);
        if (fds[1].revents & POLLIN) (void)!read(eventFD_.get(), &count, sizeof count);
    }
}

// --- FakeClock

FakeClock::FakeClock(Instant start) : FakeTime(start), Clock(time) {}

Clock::TimerID FakeClock::schedule(Instant deadline, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    return timers_.add(deadline, std::move(fire));
}

void FakeClock::cancel(TimerID timer) {
    std::lock_guard lock(mutex_);
    timers_.remove(timer);
}

void FakeClock::advance(Duration by) { advanceImpl(by, nullptr); }

void FakeClock::advanceAndRun(Duration by, ManualExecutor& executor) { advanceImpl(by, &executor); }

void FakeClock::advanceImpl(Duration by, ManualExecutor* executor) {
    if (executor) executor->runUntilIdle();
    // A negative duration counts as zero, so time never moves backward; e.g. now at 1 h and by of
    // 5 s gives a target of 1 h 5 s.
    const Instant target = now() + (by > Duration::zero() ? by : Duration::zero());
    while (true) {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            Instant deadline;
            if (!timers_.popDue(target, deadline, fire)) break;
            // Fake time moves to this timer's deadline before it fires, so the callback sees now()
            // equal to its deadline.
            time.advance(deadline - now());
        }
        fire();
        if (executor) executor->runUntilIdle();
    }
    // Time ends at the target even when the last timer fell earlier or none was due.
    time.advance(target - now());
    if (executor) executor->runUntilIdle();
}

std::size_t FakeClock::pendingTimerCount() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

bool FakeClock::nextDeadline(Instant& deadline) const {
    std::lock_guard lock(mutex_);
    return timers_.earliest(deadline);
}

FakeClock::~FakeClock() {
    while (true) {
        TimerQueue dropped;  // outside the lock: a task a timer held may cancel another as it ends
        {
            std::lock_guard lock(mutex_);
            std::swap(dropped, timers_);
        }
        // Repeats until a swap finds the queue empty, since destroying a batch may change the
        // queue again.
        if (dropped.size() == 0) return;
    }
}

}  // namespace velunor::async
