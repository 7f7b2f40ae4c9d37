// The diagnostics runner against real children: statuses, both streams, output caps, U+FFFD, time
// limits with the terminate-then-kill escalation, launch failures, and no child left behind.
#include "app/diagnostics/diagnostics_process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tests/diagnostics/diagnostics_test_support.h"

namespace velunor {
namespace {

using testing::ScratchDirectory;

// U+FFFD as UTF-8, the text that stands in the output for each invalid or cut sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

// Runs a script with sh -c under a 5-second limit and a 1 MiB cap unless the caller gives others.
DiagnosticsProcessResult shell(const std::string& script, double timeout = 5.0, int64_t outputLimit = 1 << 20) {
    return DiagnosticsProcessRunner().run("/bin/sh", {"-c", script}, timeout, outputLimit);
}

// A runner whose clock stands still until the child has created `mark`, then runs with the real one:
// a short limit cannot end a child that a loaded machine has not yet brought that far.
class RunnerFromTheChildsMark {
public:
    explicit RunnerFromTheChildsMark(std::filesystem::path mark) : mark_(std::move(mark)) {}

    DiagnosticsProcessResult shell(const std::string& script, double timeout) {
        // The runner takes its clock from now(), so the time limit counts from the child's mark.
        const DiagnosticsProcessRunner runner([this] { return now(); });
        return runner.run("/bin/sh", {"-c", script}, timeout, 1 << 20);
    }
    bool markSeen() const { return markedAt_.has_value(); }

private:
    using Clock = std::chrono::steady_clock;
    // Until the mark exists the clock returns the frozen start; afterwards it returns start plus
    // the time since the mark. A child that takes 3 s to make its mark reads as start+0.1 s a
    // tenth of a second after the mark, when a 0.1 s limit expires.
    Clock::time_point now() {
        if (!markedAt_ && std::filesystem::exists(mark_)) markedAt_ = Clock::now();
        return markedAt_ ? frozen_ + (Clock::now() - *markedAt_) : frozen_;
    }

    std::filesystem::path mark_;
    Clock::time_point frozen_ = Clock::now();
    std::optional<Clock::time_point> markedAt_;
};

// One case: the script, the cap for each stream, and the status and the two outputs expected.
struct OutputCase {
    const char* name;
    const char* script;
    int64_t outputLimit;
    int32_t status;
    std::string stdout;
    std::string stderr;
};

TEST(DiagnosticsProcessRunnerTest, KeepsTheCappedOutputOfBothStreamsAsText) {
    const OutputCase cases[] = {
        {"exit status and both streams", "printf out; printf err >&2; exit 3", 100, 3, "out", "err"},
        {"each stream keeps its own first bytes", "printf 123456; printf abcdef >&2", 4, 0, "1234", "abcd"},
        {"a talkative child is read to its end", "head -c 300000 /dev/zero | tr '\\000' a", 10, 0, "aaaaaaaaaa", ""},
        {"a cut inside a character ends in U+FFFD", "printf 'ab\\303\\251'", 3, 0, "ab" + kReplacement, ""},
        {"one U+FFFD per invalid sequence", "printf 'a\\377b\\342\\202c'", 100, 0,
         "a" + kReplacement + "b" + kReplacement + "c", ""},
        {"a limit of zero keeps nothing", "printf hello; printf x >&2", 0, 0, "", ""},
        {"a negative limit keeps nothing", "printf hello; exit 1", -5, 1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = shell(c.script, 5.0, c.outputLimit);
        EXPECT_EQ(result.terminationStatus, c.status);
        EXPECT_EQ(result.stdout, c.stdout);
        EXPECT_EQ(result.stderr, c.stderr);
        EXPECT_FALSE(result.timedOut);
        EXPECT_GE(result.durationMilliseconds, 0);
    }
}

// Roughly 600 KB of output needs many reads, and the pieces must be joined in the order they
// arrived.
TEST(DiagnosticsProcessRunnerTest, KeepsAStreamInArrivalOrderAcrossManyReads) {
    const auto result = shell("seq 1 100000");
    std::string expected;
    for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(result.stdout, expected);
}

TEST(DiagnosticsProcessRunnerTest, AChildWithoutOutputRoomStillRunsToItsEnd) {
    ScratchDirectory scratch;
    const auto marker = scratch.path() / "ran";
    // 200000 bytes with no room to keep any: the marker proves the child was not stopped when its
    // output was dropped.
    const auto result = shell("head -c 200000 /dev/zero; touch '" + marker.string() + "'", 5.0, 0);
    EXPECT_EQ(result.terminationStatus, 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(DiagnosticsProcessRunnerTest, AMissingExecutableIsAFailedLaunch) {
    const auto result = DiagnosticsProcessRunner().run("/nonexistent/velunor-tool", {"x"}, 1.0, 100);
    EXPECT_EQ(result.terminationStatus, -1);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.stdout, "");
    // A failed launch reports status -1 and puts the path and the system's error text in stderr.
    EXPECT_EQ(result.stderr, std::string("Failed to launch /nonexistent/velunor-tool: ") + std::strerror(ENOENT));
}

TEST(DiagnosticsProcessRunnerTest, ATimeLimitKeepsTheOutputSoFarAndReportsMinusOne) {
    ScratchDirectory scratch;
    const auto mark = scratch.path() / "printed";
    RunnerFromTheChildsMark runner(mark);
    // The output comes before the mark, so it is already in the pipe when time runs; exec makes
    // sleep the process that receives the signal.
    const auto result = runner.shell("printf partial; : > '" + mark.string() + "'; exec sleep 5", 0.1);
    ASSERT_TRUE(runner.markSeen());
    EXPECT_EQ(result.terminationStatus, -1);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.stdout, "partial");
    // Since the clock starts only at the mark, at least the 100 ms limit has passed.
    EXPECT_GE(result.durationMilliseconds, 100);
    EXPECT_LT(result.durationMilliseconds, 2000);
}

TEST(DiagnosticsProcessRunnerTest, ALimitOfZeroWaitsOneHundredthOfASecond) {
    // A zero limit still lets the child run at least 10 ms before it is stopped.
    const auto result = shell("exec sleep 5", 0);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.terminationStatus, -1);
    EXPECT_GE(result.durationMilliseconds, 10);
    EXPECT_LT(result.durationMilliseconds, 1000);
}

TEST(DiagnosticsProcessRunnerTest, AChildIgnoringTerminateIsKilledAndReaped) {
    ScratchDirectory scratch;
    const auto mark = scratch.path() / "trapped";
    RunnerFromTheChildsMark runner(mark);
    // Busy in the shell itself, so no grandchild holds the pipes after the kill.
    const auto result = runner.shell("trap '' TERM; echo $$; : > '" + mark.string() + "'; while :; do :; done", 0.1);
    ASSERT_TRUE(runner.markSeen());
    EXPECT_EQ(result.terminationStatus, -1);
    EXPECT_TRUE(result.timedOut);
    // The time limit, then a quarter of a second for the terminate request before the kill.
    EXPECT_GE(result.durationMilliseconds, 350);
    EXPECT_LT(result.durationMilliseconds, 2500);
    const pid_t child = static_cast<pid_t>(std::stol(result.stdout));
    ASSERT_GT(child, 1);
    // Reaped: not even a zombie is left with that pid.
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace velunor
