/*
 * Tests the helper's stderr logging and its rate limiter. StderrCapture points fd 2 at a pipe so
 * the tests can read back what helperLog wrote. Each line it writes carries a "[VelunorHelper] "
 * prefix and a newline, and lines from concurrent threads stay whole. logCause collapses digit
 * runs so messages that differ only in numbers share a cause. LogRateLimiter runs on a
 * FakeMonotonicClock: each cause gets a burst per window, and the suppressed count is reported
 * once the window ends, either on flush or before the next logged line.
 */
#include "helper/helper_log.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velunor::platform::FakeMonotonicClock;

// Points fd 2 at a pipe for the lifetime of the object and hands back what was written.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        // Nothing reads the pipe until finish, so all output must fit in the pipe buffer or the
        // writer blocks.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        reading_.reset(fds[0]);
        writing_.reset(fds[1]);
        // Keeps a duplicate of the real stderr so restore can put it back on fd 2.
        saved_.reset(::dup(STDERR_FILENO));
        ::dup2(writing_.get(), STDERR_FILENO);
    }
    ~StderrCapture() { restore(); }

    // Restores first so no write end stays open, either in writing_ or on fd 2; otherwise read
    // would never see end-of-file and would block.
    std::string finish() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(reading_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        reading_.reset();
        return out;
    }

private:
    // Clears saved_, so a second call does nothing; this lets the destructor run safely after
    // finish.
    void restore() {
        if (!saved_.valid()) return;
        ::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
        writing_.reset();
    }
    velunor::platform::UniqueFd reading_;
    velunor::platform::UniqueFd writing_;
    velunor::platform::UniqueFd saved_;
};

// The message is written as given: an empty one yields just the prefix and newline, and an
// embedded newline is not escaped.
TEST(HelperLog, WritesPrefixedLines) {
    struct Case {
        std::string message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"helper started pid=42 machService=app.velunor.helper",
         "[VelunorHelper] helper started pid=42 machService=app.velunor.helper\n"},
        {"", "[VelunorHelper] \n"},
        {"first\nsecond", "[VelunorHelper] first\nsecond\n"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case means each output holds only that case's line.
        StderrCapture capture;
        velunor::helperLog(c.message);
        EXPECT_EQ(capture.finish(), c.expected) << c.message;
    }
}

// 4 threads each write 50 lines of 16 + 200 + 1 = 217 bytes, 43,400 bytes in all.
TEST(HelperLog, ConcurrentLinesStayWhole) {
    StderrCapture capture;
    const std::string body(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) velunor::helperLog(body);
        });
    for (auto& th : threads) th.join();
    const std::string out = capture.finish();
    const std::string line = "[VelunorHelper] " + body + "\n";
    ASSERT_EQ(out.size(), line.size() * 200);
    // Any interleaving shifts text away from the multiples of the line size, so the compare fails.
    for (size_t pos = 0; pos < out.size(); pos += line.size())
        EXPECT_EQ(out.compare(pos, line.size(), line), 0) << "at " << pos;
}

TEST(HelperLog, CauseIgnoresNumbers) {
    EXPECT_EQ(velunor::logCause("rejected unauthorized client pid=4242 reason=executablePathMismatch"),
              "rejected unauthorized client pid=# reason=executablePathMismatch");
    // Each digit run becomes a single '#': "22" and "333" each turn into one '#'.
    EXPECT_EQ(velunor::logCause("a1b22c333"), "a#b#c#");
    EXPECT_EQ(velunor::logCause(""), "");
}

// A limiter over a fake clock that collects what it writes.
struct LimitedLog {
    // Judging by the tests below, the limits are the burst per cause, the window, and how many
    // causes are counted separately.
    explicit LimitedLog(velunor::LogRateLimiter::Limits limits = {3, std::chrono::seconds(10), 256})
        : limiter([this](std::string_view line) { lines.emplace_back(line); }, clock, limits) {}

    void log(const std::string& message) { limiter.log(velunor::logCause(message), message); }

    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    std::vector<std::string> lines;
    velunor::LogRateLimiter limiter;
};

TEST(LogRateLimiter, KeepsABurstPerCauseAndReportsTheRestWhenTheWindowEnds) {
    LimitedLog log;
    // pids 1 to 6 share one cause, so only 1 to 3 pass and 4 to 6 count as 3 suppressed.
    for (int pid = 1; pid <= 6; ++pid) log.log("client disconnected pid=" + std::to_string(pid));
    log.log("presence lost (count=0)");  // another cause has its own burst
    EXPECT_EQ(log.lines, (std::vector<std::string>{"client disconnected pid=1", "client disconnected pid=2",
                                                   "client disconnected pid=3", "presence lost (count=0)"}));

    log.clock->advance(9s);
    log.limiter.flush();  // the window is not over yet
    EXPECT_EQ(log.lines.size(), 4u);
    // The window ends at exactly 10s, not after it.
    log.clock->advance(1s);
    log.limiter.flush();
    ASSERT_EQ(log.lines.size(), 5u);
    EXPECT_EQ(log.lines.back(), "suppressed 3 repeated log lines; last: client disconnected pid=6");
    // The count is cleared once it is reported.
    log.limiter.flush();
    EXPECT_EQ(log.lines.size(), 5u) << "reported once";

    // A new window starts with a new burst.
    log.log("client disconnected pid=7");
    EXPECT_EQ(log.lines.back(), "client disconnected pid=7");
}

TEST(LogRateLimiter, ALineAfterTheWindowReportsTheCountFirst) {
    LimitedLog log;
    for (int i = 0; i < 5; ++i) log.log("heartbeat persistence failed: disk full");
    log.clock->advance(10s);
    // 5 lines give 3 passed and 2 suppressed, and this line arrives after the window, so the
    // summary comes out before it.
    log.log("heartbeat persistence failed: disk full");
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "heartbeat persistence failed: disk full", "heartbeat persistence failed: disk full",
                             "heartbeat persistence failed: disk full",
                             "suppressed 2 repeated log lines; last: heartbeat persistence failed: disk full",
                             "heartbeat persistence failed: disk full"}));
}

TEST(LogRateLimiter, ManyCausesShareOneBurstBeyondTheLimit) {
    // A burst of 1 with 2 causes counted separately: a and b each get their own burst, and c, d
    // and e share one, so d and e are suppressed.
    LimitedLog log({1, std::chrono::seconds(10), 2});
    for (const char* message : {"a", "b", "c", "d", "e"}) log.log(message);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a", "b", "c"})) << "c, d and e share one burst";
    log.clock->advance(10s);
    log.log("f");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a", "b", "c", "suppressed 2 repeated log lines; last: e", "f"}));
}

}  // namespace
