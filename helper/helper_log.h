#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/monotonic_clock.h"

namespace velunor {

// The daemon's one log: "[VelunorHelper] " + message + "\n" on standard error.
// Each call hands the whole line to the kernel in a single write, so lines from
// different threads never mix; it never fails and never throws.
//
// Once the daemon has turned the limit on (enableHelperLogRateLimit), repeated lines of one cause
// are kept to a burst per window and the rest are counted (LogRateLimiter); the cause of a line is
// its message with every number as "#", or the one given.
void helperLog(std::string_view message);
void helperLog(std::string_view message, std::string_view cause);

// The line itself, never limited.
void writeHelperLogLine(std::string_view message);

// Debug lines: failures the daemon can do nothing about and goes on without. Written as helperLog
// writes its lines (the log has no levels), but only while debug lines are turned on; they are off
// unless the process turns them on, so by default the log holds exactly its ordinary lines.
void helperDebugLog(std::string_view message);
void setHelperDebugLogging(bool enabled);

// Runs work for a path that can do nothing about its failure; a failure leaves one debug line,
// "<what> failed, ignored: <reason>".
void runIgnoringErrors(std::string_view what, const std::function<void()>& work);

// The message with every run of decimal digits replaced by "#": lines that differ only in their
// numbers (pids, counts) have one cause.
std::string logCause(std::string_view message);

// Lines of one cause: at most `burst` within a window that starts with the cause's first line;
// the others are counted and, once the window is over, reported in one line with the last of them.
// Thread-safe; the sink is called under its lock.
class LogRateLimiter {
public:
    struct Limits {
        std::size_t burst = 10;
        platform::MonotonicClock::Duration window = std::chrono::seconds(10);
        std::size_t causes = 256;  // beyond this many at once, new causes share one
    };
    using Sink = std::function<void(std::string_view)>;

    LogRateLimiter(Sink sink, std::shared_ptr<const platform::MonotonicClock> clock, Limits limits);

    void log(std::string_view cause, std::string_view message);
    // Reports what windows that are over suppressed.
    void flush();

private:
    struct Window {
        platform::MonotonicClock::Instant endsAt;
        std::size_t written = 0;
        std::size_t suppressed = 0;
        std::string lastSuppressed;
    };
    void reportLocked(Window& window);
    void flushLocked(platform::MonotonicClock::Instant now);

    Sink sink_;
    std::shared_ptr<const platform::MonotonicClock> clock_;
    Limits limits_;
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
};

// Turns the limit of helperLog on for the rest of the process (the daemon does, once).
void enableHelperLogRateLimit();
// Reports what helperLog's limit has suppressed in windows that are over.
void flushHelperLog();

}  // namespace velunor
