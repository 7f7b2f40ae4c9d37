// The monotonic clock: the real one counts on the boot-time clock, the fake moves only when told
// and records every sleep instead of blocking.
#include "platform/monotonic_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <thread>

namespace velunor::platform {
namespace {

using namespace std::chrono_literals;

TEST(MonotonicClockTest, TheSystemClockReadsTheBootTimeClock) {
    timespec before{};
    ::clock_gettime(CLOCK_BOOTTIME, &before);
    // Reading the boot-time clock just before and just after brackets now(), which ties now() to
    // that clock's count from the same start.
    const auto now = systemMonotonicClock().now();
    timespec after{};
    ::clock_gettime(CLOCK_BOOTTIME, &after);
    // Turns a timespec into a duration so it compares with time_since_epoch().
    const auto nanoseconds = [](const timespec& ts) {
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    EXPECT_GE(now.time_since_epoch(), nanoseconds(before));
    EXPECT_LE(now.time_since_epoch(), nanoseconds(after));
    // The shared clock points at the same object as systemMonotonicClock(), not at a copy.
    EXPECT_EQ(sharedSystemMonotonicClock().get(), &systemMonotonicClock());
}

TEST(MonotonicClockTest, SecondsConvert) {
    // 0.08 seconds comes out as exactly 80 ms.
    EXPECT_EQ(MonotonicClock::seconds(0.08), 80ms);
    EXPECT_EQ(MonotonicClock::seconds(1.5), 1500ms);
    EXPECT_EQ(MonotonicClock::seconds(0), MonotonicClock::Duration::zero());
}

TEST(FakeMonotonicClockTest, MovesOnlyWhenAdvancedOrSleptOn) {
    FakeMonotonicClock clock(MonotonicClock::Instant(10h));
    EXPECT_EQ(clock.now(), MonotonicClock::Instant(10h));
    clock.advance(250ms);
    EXPECT_EQ(clock.now(), MonotonicClock::Instant(10h + 250ms));
    clock.advance(-1s);  // time never runs backwards
    EXPECT_EQ(clock.now(), MonotonicClock::Instant(10h + 250ms));

    // Real elapsed time on the steady clock, to show that the fake's sleeps return at once.
    const auto before = std::chrono::steady_clock::now();
    clock.sleepFor(30s);
    clock.sleepFor(80ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);  // nothing blocked
    EXPECT_EQ(clock.now(), MonotonicClock::Instant(10h + 250ms + 30s + 80ms));
    EXPECT_EQ(clock.sleeps(), (std::vector<MonotonicClock::Duration>{30s, 80ms}));
    // 30 s plus 80 ms, recorded as 30.08 seconds.
    EXPECT_DOUBLE_EQ(clock.sleptSeconds(), 30.08);
}

// Four threads of 100 sleeps of 1 ms each give 400 ms and 400 records, so no sleep from any thread
// is lost.
TEST(FakeMonotonicClockTest, SleepsFromSeveralThreadsAllCount) {
    FakeMonotonicClock clock;
    const auto start = clock.now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&clock] {
            for (int j = 0; j < 100; ++j) clock.sleepFor(1ms);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(clock.now() - start, 400ms);
    EXPECT_EQ(clock.sleeps().size(), 400u);
}

}  // namespace
}  // namespace velunor::platform
