/*
 * Writes the daemon's log lines to standard error and, once a process-wide limiter is installed,
 * passes them through a per-cause rate limiter first. helperLog chooses between the limiter and a
 * direct write by loading one atomic pointer, so no lock is taken while no limiter exists. The
 * limiter keeps a map of windows keyed by cause, each counting the lines it wrote and suppressed.
 * A window's count is reported when a later line of that cause finds it over, or when a flush
 * finds it over. Debug lines take the same path only while an atomic flag is set.
 */
#include "helper/helper_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace velunor {

namespace {

// Once the map is full, even after the windows that are over have been flushed, every new cause
// shares this one window, so the map holds at most causes + 1 entries.
constexpr std::string_view overflowCause = "other";

// Set at most once, by enableHelperLogRateLimit, and never cleared, so readers load it without a
// lock.
std::atomic<LogRateLimiter*> processLimiter{nullptr};
std::atomic<bool> debugLogging{false};

}  // namespace

void writeHelperLogLine(std::string_view message) {
    static constexpr std::string_view prefix = "[VelunorHelper] ";
    std::string line;
    try {
        // The whole line is built before anything is written, so one write can carry it; a failed
        // allocation drops the line.
        line.reserve(prefix.size() + message.size() + 1);
        line.append(prefix).append(message).push_back('\n');
    } catch (...) {
        return;  // out of memory: logging must not take the daemon down
    }
    // stderr is unbuffered at this level; one write(2) keeps the line whole.
    // A short write (pipe full, signal) is finished off rather than dropped.
    const char* data = line.data();
    size_t left = line.size();
    // Each pass sends what is still left after the last partial write; EINTR retries, and any
    // other error drops the rest of the line silently.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

std::string logCause(std::string_view message) {
    std::string cause;
    cause.reserve(message.size());
    // Only the first digit of a run adds '#', so "pid 123 exited 9" becomes "pid # exited #".
    for (std::size_t i = 0; i < message.size(); ++i) {
        const bool digit = message[i] >= '0' && message[i] <= '9';
        if (!digit) {
            cause.push_back(message[i]);
        } else if (i == 0 || !(message[i - 1] >= '0' && message[i - 1] <= '9')) {
            cause.push_back('#');
        }
    }
    return cause;
}

LogRateLimiter::LogRateLimiter(Sink sink, std::shared_ptr<const platform::MonotonicClock> clock, Limits limits)
    : sink_(std::move(sink)), clock_(std::move(clock)), limits_(limits) {}

void LogRateLimiter::reportLocked(Window& window) {
    // A window that suppressed nothing reports nothing; otherwise the summary goes straight to the
    // sink, outside the limit.
    if (window.suppressed == 0) return;
    sink_("suppressed " + std::to_string(window.suppressed) + " repeated log lines; last: " + window.lastSuppressed);
    window.suppressed = 0;
    window.lastSuppressed.clear();
}

void LogRateLimiter::flushLocked(platform::MonotonicClock::Instant now) {
    // Only windows whose end has come are reported and erased; open windows keep their counts.
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second.endsAt > now) {
            ++it;
            continue;
        }
        reportLocked(it->second);
        it = windows_.erase(it);
    }
}

void LogRateLimiter::log(std::string_view cause, std::string_view message) {
    try {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        auto found = windows_.find(cause);
        // A window of this cause that is over is reported and dropped, so this line opens a fresh
        // window with a full burst.
        if (found != windows_.end() && found->second.endsAt <= now) {
            reportLocked(found->second);
            windows_.erase(found);
            found = windows_.end();
        }
        if (found == windows_.end()) {
            // Flushing first frees the slots of windows that are over, so a new cause falls back
            // to the shared one only when the open causes really fill the map.
            if (windows_.size() >= limits_.causes) flushLocked(now);
            if (windows_.size() >= limits_.causes) cause = overflowCause;
            found = windows_.find(cause);
            if (found == windows_.end())
                found = windows_.emplace(std::string(cause), Window{now + limits_.window, 0, 0, {}}).first;
        }
        Window& window = found->second;
        // With the default limits, the 11th line of one cause within 10 s is counted instead of
        // written, and its text is kept for the summary.
        if (window.written < limits_.burst) {
            ++window.written;
            sink_(message);
            return;
        }
        ++window.suppressed;
        window.lastSuppressed.assign(message);
    } catch (...) {
        // Logging must not take the daemon down.
    }
}

void LogRateLimiter::flush() {
    try {
        std::lock_guard lock(mutex_);
        flushLocked(clock_->now());
    } catch (...) {}
}

// Two racing callers may each build a limiter; the compare-exchange installs only the first, and
// the loser deletes its own.
void enableHelperLogRateLimit() {
    if (processLimiter.load()) return;
    // Never destroyed: threads may log while the process exits.
    auto* limiter = new LogRateLimiter(writeHelperLogLine, platform::sharedSystemMonotonicClock(), {});
    LogRateLimiter* expected = nullptr;
    if (!processLimiter.compare_exchange_strong(expected, limiter)) delete limiter;
}

void flushHelperLog() {
    if (auto* limiter = processLimiter.load()) limiter->flush();
}

void helperLog(std::string_view message) {
    if (auto* limiter = processLimiter.load()) {
        limiter->log(logCause(message), message);
    } else {
        writeHelperLogLine(message);
    }
}

void helperLog(std::string_view message, std::string_view cause) {
    if (auto* limiter = processLimiter.load()) {
        // The given cause is used as it is, without the digit folding of the one-argument form.
        limiter->log(cause, message);
    } else {
        writeHelperLogLine(message);
    }
}

void setHelperDebugLogging(bool enabled) { debugLogging.store(enabled); }

void helperDebugLog(std::string_view message) {
    if (debugLogging.load()) helperLog(message);
}

// Exceptions not derived from std::exception are caught too; either way, the line appears only
// while debug logging is on.
void runIgnoringErrors(std::string_view what, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        helperDebugLog(std::string(what) + " failed, ignored: " + error.what());
    } catch (...) {
        helperDebugLog(std::string(what) + " failed, ignored: unknown error");
    }
}

}  // namespace velunor
