#include "platform/process_runner.h"

#include "platform/process_handle.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using velunor::ProcessRunOutput;
using velunor::ProcessRunRequest;
using velunor::ProcessRunResult;
using velunor::runProcess;
using Clock = std::chrono::steady_clock;

ProcessRunResult sh(const std::string& script, double timeout = 5.0) {
    return runProcess("/bin/sh", {"-c", script}, timeout);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Long enough for /bin/sh to reach its first line on a busy machine.
constexpr double kShellStartLimit = 1.0;
// What a loaded two-core machine may add to a bounded wait before the test sees it end. Every upper
// bound below stays far under what the child would take if the runner did not cut it off.
constexpr double kSchedulingMargin = 2.0;

// The pid a fixture printed on its first line, or 0.
pid_t printedPID(const std::string& out) {
    pid_t pid = 0;
    for (char c : out) {
        if (c < '0' || c > '9') break;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

TEST(ProcessRunner, ReportsStatusAndBothStreams) {
    struct Case {
        const char* script;
        int32_t status;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"printf 'pid = 42\\n'", 0, "pid = 42\n", ""},
        {"exit 1", 1, "", ""},
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'caf\\303\\251'", 0, "caf\xc3\xa9", ""},
        // Undecodable bytes blank only their own stream.
        {"echo fine; printf '\\377\\376' >&2", 0, "fine\n", ""},
        {"printf '\\300\\257'", 0, "", ""},  // overlong encoding
        {"kill -9 $$", SIGKILL, "", ""},
    };
    for (const auto& c : cases) {
        const auto r = sh(c.script);
        EXPECT_EQ(r.terminationStatus, c.status) << c.script;
        EXPECT_EQ(r.stdout, c.out) << c.script;
        EXPECT_EQ(r.stderr, c.err) << c.script;
        EXPECT_FALSE(r.timedOut) << c.script;
    }
}

TEST(ProcessRunner, PassesArgumentsWithoutAShell) {
    const auto r = runProcess("/bin/echo", {"a b", "$HOME", ";", "*"}, 5.0);
    EXPECT_EQ(r.terminationStatus, 0);
    EXPECT_EQ(r.stdout, "a b $HOME ; *\n");
}

TEST(ProcessRunner, LaunchFailures) {
    const std::vector<std::string> paths = {"/nonexistent/velunor-tool", "/etc/hostname", "/tmp"};
    for (const auto& path : paths) {
        const auto r = runProcess(path, {}, 1.0);
        EXPECT_EQ(r.terminationStatus, -1) << path;
        EXPECT_EQ(r.stdout, "") << path;
        EXPECT_EQ(r.stderr.rfind("Failed to launch " + path + ": ", 0), 0u) << r.stderr;
        EXPECT_GT(r.stderr.size(), ("Failed to launch " + path + ": ").size()) << path;
        EXPECT_FALSE(r.timedOut) << path;
    }
    EXPECT_EQ(runProcess("/nonexistent/velunor-tool", {}, 1.0).stderr,
              "Failed to launch /nonexistent/velunor-tool: No such file or directory");
}

TEST(ProcessRunner, TimeoutKeepsWhatWasWritten) {
    const auto start = Clock::now();
    const auto r = sh("echo started; exec sleep 10", kShellStartLimit);
    EXPECT_LT(secondsSince(start), kShellStartLimit + 0.4 + kSchedulingMargin);
    EXPECT_EQ(r.terminationStatus, -1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.stdout, "started\n");
}

TEST(ProcessRunner, ZeroOrNegativeLimitTimesOutAtOnce) {
    for (double limit : {0.0, -1.0}) {
        const auto start = Clock::now();
        const auto r = runProcess("/bin/sleep", {"10"}, limit);
        EXPECT_TRUE(r.timedOut) << limit;
        EXPECT_EQ(r.terminationStatus, -1) << limit;
        EXPECT_LT(secondsSince(start), 0.4 + kSchedulingMargin) << limit;
    }
}

TEST(ProcessRunner, ChildIgnoringSigtermIsKilled) {
    // The marker line proves the trap is in place before the limit passes.
    const auto start = Clock::now();
    const auto r = sh("trap '' TERM; echo ready; exec sleep 10", kShellStartLimit);
    const double took = secondsSince(start);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.terminationStatus, -1);
    EXPECT_EQ(r.stdout, "ready\n");
    // Limit, the full SIGTERM grace, then SIGKILL.
    EXPECT_GE(took, kShellStartLimit + 0.2 - 0.02);
    EXPECT_LT(took, kShellStartLimit + 0.4 + kSchedulingMargin);
}

TEST(ProcessRunner, LargeOutputIsNotHeldUpByThePipe) {
    // 1 MiB on stdout and 256 KiB on stderr, interleaved, far beyond a pipe's capacity.
    const auto r = sh("head -c 1048576 /dev/zero | tr '\\0' a; head -c 262144 /dev/zero | tr '\\0' b >&2", 10.0);
    EXPECT_EQ(r.terminationStatus, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.stdout, std::string(1048576, 'a'));
    EXPECT_EQ(r.stderr, std::string(262144, 'b'));
}

TEST(ProcessRunner, GrandchildHoldingThePipesDoesNotBlock) {
    const auto start = Clock::now();
    const auto r = sh("sleep 30 & echo $!; echo done >&2; exit 0", 20.0);
    EXPECT_LT(secondsSince(start), kShellStartLimit + kSchedulingMargin);  // long before the time limit
    EXPECT_EQ(r.terminationStatus, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.stderr, "done\n");
    const pid_t grandchild = printedPID(r.stdout);
    ASSERT_GT(grandchild, 1);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "grandchild should still hold the pipe";
    ::kill(grandchild, SIGKILL);
}

TEST(ProcessRunner, TimedOutChildWithGrandchildHoldingThePipes) {
    const auto start = Clock::now();
    const auto r = sh("sleep 30 & echo $!; exec sleep 30", kShellStartLimit);
    EXPECT_LT(secondsSince(start), kShellStartLimit + 0.4 + kSchedulingMargin);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.terminationStatus, -1);
    const pid_t grandchild = printedPID(r.stdout);
    ASSERT_GT(grandchild, 1);
    ::kill(grandchild, SIGKILL);
}

TEST(ProcessRunner, ChildGetsOnlyStandardDescriptors) {
    // A descriptor this process opened without close-on-exec must not reach the child either.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    const velunor::platform::UniqueFd leakyRead(leaky[0]), leakyWrite(leaky[1]);
    // Globbing opens the directory; an entry still present inside the loop is a real descriptor.
    const auto r = sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; exit 0");
    EXPECT_EQ(r.terminationStatus, 0);
    EXPECT_EQ(r.stdout, "0\n1\n2\n");
}

TEST(ProcessRunner, ChildStartsWithDefaultSignalsAndEmptyMask) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldTerm {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

    // exec: the shell itself may block every signal for a moment while it forks a child.
    const auto r = sh("exec grep -E '^(SigBlk|SigIgn):' /proc/self/status");

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    EXPECT_EQ(r.terminationStatus, 0);
    EXPECT_EQ(r.stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessRunner, InheritsEnvironmentAndWorkingDirectory) {
    ::setenv("VELUNOR_RUNNER_PROBE", "probe-value", 1);
    const auto r = sh("printf '%s %s' \"$VELUNOR_RUNNER_PROBE\" \"$(pwd -P)\"");
    ::unsetenv("VELUNOR_RUNNER_PROBE");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(r.stdout, std::string("probe-value ") + cwd);
}

size_t openDescriptorCount() {
    size_t count = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++count;
    return count;
}

TEST(ProcessRunner, LeavesNoDescriptorsBehind) {
    const size_t before = openDescriptorCount();
    sh("echo ok");
    sh("exec sleep 5", 0.05);
    runProcess("/nonexistent/velunor-tool", {}, 1.0);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ProcessRunner, SystemRunnerIsTheSameRun) {
    const auto r = velunor::systemProcessRunner().run("/bin/sh", {"-c", "echo via-seam; exit 7"}, 5.0);
    EXPECT_EQ(r.terminationStatus, 7);
    EXPECT_EQ(r.stdout, "via-seam\n");
}

// The request form: standard input, a process group of its own, graces and an output cap.

ProcessRunRequest shRequest(const std::string& script, double timeout = 5.0) {
    ProcessRunRequest request;
    request.executable = "/bin/sh";
    request.arguments = {"-c", script};
    request.timeout = std::chrono::duration<double>(timeout);
    return request;
}

// Every byte value, repeated past any pipe buffer.
std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}

TEST(ProcessRunnerRequest, FeedsStandardInput) {
    struct Case {
        const char* name;
        std::string input;
        const char* script;
        std::string out;
        int32_t status;
    };
    const std::string mebibyte = patternBytes(1 << 20);
    const std::vector<Case> cases = {
        {"1 MiB through cat, raw bytes kept", mebibyte, "exec cat", mebibyte, 0},
        // An empty input is end of file at once, not this process's own standard input.
        {"empty input", "", "cat; echo end", "end\n", 0},
        {"counted", "three\nlines\nhere\n", "wc -l", "3\n", 0},
        // Exits without reading 1 MiB: the write fails with EPIPE, and SIGPIPE does not end us.
        {"reader gone", mebibyte, "exit 4", "", 4},
        {"reads a part", mebibyte, "head -c 5 | wc -c; exit 0", "5\n", 0},
    };
    for (const auto& c : cases) {
        auto request = shRequest(c.script);
        request.standardInput = c.input;
        const auto r = runProcess(request);
        EXPECT_EQ(r.launchError, 0) << c.name;
        EXPECT_EQ(r.terminationStatus, c.status) << c.name;
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_FALSE(r.abandoned) << c.name;
        EXPECT_TRUE(r.standardOutput == c.out) << c.name << ": " << r.standardOutput.size() << " bytes";
        EXPECT_EQ(r.standardError, "") << c.name;
    }
}

TEST(ProcessRunnerRequest, ChildThatNeverReadsItsInputStillTimesOut) {
    auto request = shRequest("echo waiting; exec sleep 10", kShellStartLimit);
    request.standardInput = patternBytes(1 << 20);  // far more than the pipe holds
    const auto start = Clock::now();
    const auto r = runProcess(request);
    EXPECT_LT(secondsSince(start), kShellStartLimit + 0.4 + kSchedulingMargin);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.abandoned);
    EXPECT_EQ(r.terminationStatus, -1);
    EXPECT_EQ(r.standardOutput, "waiting\n");
}

TEST(ProcessRunnerRequest, OwnProcessGroupIsLedByTheChildAndEndsWithIt) {
    // pid and process group from the shell's own /proc entry ("sh" holds no blanks).
    const std::string ids = "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo \"$pid $pgrp\"";
    for (bool own : {false, true}) {
        auto request = shRequest(ids);
        request.ownProcessGroup = own;
        const auto r = runProcess(request);
        ASSERT_EQ(r.terminationStatus, 0) << own;
        const auto blank = r.standardOutput.find(' ');
        ASSERT_NE(blank, std::string::npos) << r.standardOutput;
        const bool leads = r.standardOutput.substr(0, blank) + "\n" == r.standardOutput.substr(blank + 1);
        EXPECT_EQ(leads, own) << r.standardOutput;
    }

    // On the time limit the signals reach the background child too.
    auto request = shRequest("sleep 30 & echo $!; exec sleep 30", kShellStartLimit);
    request.ownProcessGroup = true;
    const auto r = runProcess(request);
    EXPECT_TRUE(r.timedOut);
    const pid_t grandchild = printedPID(r.standardOutput);
    ASSERT_GT(grandchild, 1);
    // Killed: gone, or a zombie where nobody reaps orphans; the signal takes a moment to land.
    const auto ended = [grandchild] { return !velunor::platform::ProcessHandle::open(grandchild); };
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ended();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    if (!gone) ::kill(grandchild, SIGKILL);
}

TEST(ProcessRunnerRequest, TerminateGraceIsTheRequests) {
    auto request = shRequest("trap '' TERM; echo ready; exec sleep 10", kShellStartLimit);
    request.terminateGrace = std::chrono::duration<double>(0.6);
    request.killGrace = std::chrono::duration<double>(0.1);
    const auto start = Clock::now();
    const auto r = runProcess(request);
    const double took = secondsSince(start);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.standardOutput, "ready\n");
    EXPECT_GE(took, kShellStartLimit + 0.6 - 0.02);
    EXPECT_LT(took, kShellStartLimit + 0.7 + kSchedulingMargin);
}

TEST(ProcessRunnerRequest, OutputBeyondTheLimitIsReadAndDropped) {
    auto request = shRequest("head -c 300000 /dev/zero | tr '\\0' a; echo done >&2", 10.0);
    request.outputLimit = 1000;
    const auto r = runProcess(request);
    EXPECT_EQ(r.terminationStatus, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.standardOutput, std::string(1000, 'a'));
    EXPECT_EQ(r.standardError, "done\n");
}

TEST(ProcessRunnerRequest, LaunchFailureIsItsErrno) {
    ProcessRunRequest request;
    request.executable = "/nonexistent/velunor-tool";
    request.standardInput = "ignored";
    request.timeout = std::chrono::duration<double>(1.0);
    const size_t before = openDescriptorCount();
    const auto r = runProcess(request);
    EXPECT_EQ(r.launchError, ENOENT);
    EXPECT_EQ(r.terminationStatus, -1);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
