// The floor of a program that wakes every 0.5 s, as the daemon's enforcement timer does while
// something is held or muted: it does nothing else, for the seconds given (default 60), so its CPU
// time is what the wake-ups alone cost.
#include <time.h>

#include <cerrno>
#include <cstdlib>

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (long tick = 0; tick < 2 * seconds; ++tick) {
        next.tv_nsec += 500'000'000L;
        if (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {}
    }
    return 0;
}
