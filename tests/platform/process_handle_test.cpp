// The process handle over a pidfd and the /proc readers: a handle reaches its own process only, sees
// an exited (unreaped) process as gone, and never waits longer than it was told.
#include "platform/process_handle.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The test's environment, handed to posix_spawn for each Sleeper.
extern char** environ;

namespace velunor::platform {
namespace {

using namespace std::chrono_literals;

// A stat line whose command name holds spaces and parentheses; utime 11, stime 22, cutime 33,
// cstime 44, starttime 5555.
const std::string statLine =
    "4242 (Velunor (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 11 22 33 44 20 0 3 0 5555 1000 200 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";

// The name holds ")" and spaces, so the fields are counted from after its last ")"; cpuTicks()
// sums utime, stime, cutime and cstime: 11 + 22 + 33 + 44 = 110.
TEST(ProcessStatTest, FieldsAfterTheLastParenthesis) {
    const auto stat = parseProcessStat(statLine);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->utime, 11);
    EXPECT_EQ(stat->stime, 22);
    EXPECT_EQ(stat->cutime, 33);
    EXPECT_EQ(stat->cstime, 44);
    EXPECT_EQ(stat->cpuTicks(), 110);
    EXPECT_EQ(stat->starttime, 5555u);
}

TEST(ProcessStatTest, MalformedLines) {
    // Each line lacks something the parser needs: parentheses, enough fields, a numeric utime or a
    // one-letter state.
    const std::vector<std::string> lines = {
        "",
        "4242 no parentheses S 1",
        "4242 (a) S 1 2 3",                                             // too few fields
        "4242 (a) S 1 2 3 4 5 6 7 8 9 10 x 1 1 1 1 1 1 1 1",            // utime not a number
        "4242 (a) SS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19",  // no single state letter
    };
    for (const auto& line : lines) {
        EXPECT_FALSE(parseProcessStat(line)) << line;
    }
}

TEST(ProcessStatTest, ResidentMemoryLine) {
    // Only the VmRSS line is taken, as its number of kB; a value with letters or in another unit
    // gives nothing.
    EXPECT_EQ(
        parseResidentMemoryKiB("Name:\tVelunorHelper\nVmPeak:\t  9000 kB\nVmRSS:\t    5320 kB\nRssAnon:\t 1 kB\n"),
        5320);
    EXPECT_FALSE(parseResidentMemoryKiB("Name:\tkthreadd\nState:\tS (sleeping)\n"));  // kernel threads have none
    EXPECT_FALSE(parseResidentMemoryKiB("VmRSS:\t 12x kB\n"));
    EXPECT_FALSE(parseResidentMemoryKiB("VmRSS:\t 12 MB\n"));
}

TEST(ProcessStatTest, ReadsThisProcessAndNothingForInvalidPids) {
    const auto self = readProcessStat(::getpid());
    ASSERT_TRUE(self);
    // The process reading its own stat is running at that moment, hence R; pids 0 and -1 give
    // nothing.
    EXPECT_EQ(self->state, 'R');
    EXPECT_GT(readResidentMemoryKiB(::getpid()).value_or(0), 0);
    EXPECT_FALSE(readProcessStat(0));
    EXPECT_FALSE(readResidentMemoryKiB(-1));
}

// A child of this test running `sleep 30`; killed and reaped at the end unless the test did.
class Sleeper {
public:
    Sleeper() {
        char program[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {program, seconds, nullptr};
        // A failed spawn leaves pid_ at -1, which each test checks before use.
        if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~Sleeper() {
        // Nothing is done for a failed spawn or an already reaped child; otherwise the child is
        // killed and waited for, so no zombie outlives the test.
        if (pid_ < 1 || reaped_) return;
        ::kill(pid_, SIGKILL);
        reap();
    }
    pid_t pid() const { return pid_; }
    void reap() {
        // waitpid is retried only when a signal interrupts it; any other failure also ends the
        // loop and marks the child reaped.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every case runs on a handle pinned by a pidfd and on one that knows only the pid.
enum class Pinning { pidfd, pidOnly };

ProcessHandle handleOn(pid_t pid, Pinning pinning) {
    // pin() is asked for a pidfd, while the constructor keeps the pid alone; pinned() tells the
    // two apart.
    return pinning == Pinning::pidfd ? ProcessHandle::pin(pid) : ProcessHandle(pid);
}

class ProcessHandleTest : public ::testing::TestWithParam<Pinning> {};

TEST_P(ProcessHandleTest, WaitForExitIsBoundedAndSeesTheExitOfAnUnreapedChild) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    const ProcessHandle process = handleOn(child.pid(), GetParam());
    ASSERT_EQ(process.pinned(), GetParam() == Pinning::pidfd);
    EXPECT_TRUE(process.isRunning());

    const auto start = std::chrono::steady_clock::now();
    // A live child does not exit within 150 ms, so the wait runs out: no sooner than 0.14 s, a 10
    // ms margin, and well under 1 s.
    EXPECT_FALSE(process.waitForExit(150ms));
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 0.14);
    EXPECT_LT(waited, 1.0);

    ASSERT_EQ(process.signal(SIGKILL), 0);
    // After SIGKILL the wait succeeds even though the Sleeper has not reaped the child, which
    // stays a zombie until its destructor runs.
    EXPECT_TRUE(process.waitForExit(5s));
    // Exited but not reaped: a zombie is gone for every purpose of the handle.
    EXPECT_FALSE(process.isRunning());
    // value_or(ProcessStat{}) turns a missing stat into a failed comparison rather than a read of
    // an empty optional.
    EXPECT_EQ(readProcessStat(child.pid()).value_or(ProcessStat{}).state, 'Z');
    EXPECT_FALSE(ProcessHandle::open(child.pid()));
}

TEST_P(ProcessHandleTest, SignalsReachTheProcess) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    const ProcessHandle process = handleOn(child.pid(), GetParam());
    ASSERT_EQ(process.signal(SIGSTOP), 0);
    EXPECT_TRUE(process.isRunning());
    // SIGSTOP takes effect asynchronously, so the state is polled up to 200 times at 5 ms
    // intervals, one second in all, until it reads T.
    for (int i = 0; i < 200 && process.stat().value_or(ProcessStat{}).state != 'T'; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(process.stat().value_or(ProcessStat{}).state, 'T');
    // A stopped process does not act on SIGTERM, so SIGCONT comes first; the wait then sees the
    // process end.
    EXPECT_EQ(process.signal(SIGCONT), 0);
    EXPECT_EQ(process.signal(SIGTERM), 0);
    EXPECT_TRUE(process.waitForExit(5s));
}

INSTANTIATE_TEST_SUITE_P(Pinning, ProcessHandleTest, ::testing::Values(Pinning::pidfd, Pinning::pidOnly),
                         [](const auto& info) { return info.param == Pinning::pidfd ? "Pidfd" : "PidOnly"; });

TEST(ProcessHandleOpenTest, OnlyARunningProcessOpens) {
    // Zero and negative pids are refused outright; passed to kill() they would name a process
    // group or every process.
    for (pid_t pid : {0, -1, -42}) {
        EXPECT_FALSE(ProcessHandle::open(pid)) << pid;
        EXPECT_EQ(ProcessHandle(pid).signal(0), ESRCH) << pid;  // never handed to the kernel
    }
    auto self = ProcessHandle::open(::getpid());
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->isRunning());
    EXPECT_EQ(self->signal(0), 0);

    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    // The pid is kept before the child is killed and reaped, so open() is tried on a pid whose
    // process is gone.
    const pid_t pid = child.pid();
    ::kill(pid, SIGKILL);
    child.reap();
    EXPECT_FALSE(ProcessHandle::open(pid));  // gone and reaped
}

TEST(ProcessHandleOpenTest, APinnedHandleOutlivesItsPid) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    auto process = ProcessHandle::open(child.pid());
    ASSERT_TRUE(process);
    if (!process->pinned()) GTEST_SKIP() << "this kernel has no pidfds";
    ::kill(child.pid(), SIGKILL);
    child.reap();
    // The pid is free for reuse now; the handle still names the process that ended.
    EXPECT_FALSE(process->isRunning());
    // The pidfd still names the ended process, so a signal is refused with ESRCH, a wait of zero
    // returns at once as exited, and stat() reads nothing.
    EXPECT_EQ(process->signal(SIGTERM), ESRCH);
    EXPECT_TRUE(process->waitForExit(0s));
    EXPECT_FALSE(process->stat());
}

// A child of this test under exactly `pid` (clone3 with set_tid, which needs root), stopped at once;
// -1 with errno when it cannot be made.
pid_t stoppedChildAt(pid_t pid) {
    clone_args args{};
    // exit_signal SIGCHLD makes the child an ordinary one that waitpid reports; set_tid with a
    // size of one asks for `pid` itself.
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&pid);
    args.set_tid_size = 1;
    // clone3 returns 0 in the child, and the new pid or -1 with errno in the parent.
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        // Only raw system calls here: this is a copy of a threaded process.
        ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGSTOP);
        ::_exit(0);
    }
    return static_cast<pid_t>(child);
}

TEST(ProcessHandleOpenTest, APinnedHandleNeverReadsTheProcessThatTookOverItsPid) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a child's pid needs root";
    Sleeper first;
    ASSERT_GT(first.pid(), 0);
    auto process = ProcessHandle::open(first.pid());
    ASSERT_TRUE(process);
    if (!process->pinned()) GTEST_SKIP() << "this kernel has no pidfds";
    ASSERT_TRUE(process->stat());  // read once, as a held process is on every check
    ::kill(first.pid(), SIGKILL);
    first.reap();

    // Asks for the freed pid; EEXIST means another process was given it first, so the test cannot
    // go on.
    const pid_t newcomer = stoppedChildAt(first.pid());
    if (newcomer < 0 && errno == EEXIST) GTEST_SKIP() << "another process took the pid first";
    ASSERT_EQ(newcomer, first.pid()) << std::strerror(errno);
    int status = 0;
    // WUNTRACED makes waitpid return once the newcomer has stopped itself, so it is known to hold
    // the pid before the handle is read.
    ASSERT_EQ(::waitpid(newcomer, &status, WUNTRACED), newcomer);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(readProcessStat(newcomer).value_or(ProcessStat{}).state, 'T');  // the pid names the newcomer

    // Read twice: neither the first read nor a later one may reach the newcomer under the same
    // pid.
    EXPECT_FALSE(process->stat());
    EXPECT_FALSE(process->stat());
    EXPECT_FALSE(process->isRunning());
    // SIGCONT is refused, so the newcomer stays stopped until the kill below.
    EXPECT_EQ(process->signal(SIGCONT), ESRCH);

    ::kill(newcomer, SIGKILL);
    // The newcomer belongs to no Sleeper, so it is killed and reaped here.
    while (::waitpid(newcomer, nullptr, 0) < 0 && errno == EINTR) {}
}

TEST(ProcessExecutableTest, OwnExecutableAndCommandLine) {
    const auto own = ownExecutablePath();
    ASSERT_TRUE(own);
    EXPECT_EQ(processExecutablePath(::getpid()), own);
    EXPECT_TRUE(openOwnExecutable().valid());
    EXPECT_TRUE(openProcessExecutable(::getpid()).valid());
    EXPECT_FALSE(openProcessExecutable(0).valid());
    const auto commandLine = readProcessCommandLine(::getpid());
    ASSERT_TRUE(commandLine);
    // The command line read from /proc ends in NUL, as each of its arguments does.
    EXPECT_EQ(commandLine->back(), '\0');
    EXPECT_FALSE(readProcessCommandLine(0));
}

// ---- The listing of /proc and its churn mark

TEST(ProcessListingTest, ChurnMarkIsTheThreadCountAndTheLastPid) {
    // The fourth field is running/total threads and the fifth is the last pid, so "3/1024 40213"
    // gives 1024 and 40213. A missing field, no slash, letters, a negative pid or an extra field
    // each give nothing.
    EXPECT_EQ(parseTaskChurnMark("0.52 0.58 0.59 3/1024 40213\n"), (TaskChurnMark{1024, 40213}));
    EXPECT_EQ(parseTaskChurnMark("12.00 9.50 4.25 17/2561 4194000"), (TaskChurnMark{2561, 4194000}));
    for (const char* malformed : {"", "0.52 0.58 0.59 3/1024", "0.52 0.58 0.59 31024 40213", "0.52 0.58 0.59 3/x 40213",
                                  "0.52 0.58 0.59 3/1024 -1", "0.52 0.58 0.59 3/1024 40213 7"}) {
        EXPECT_FALSE(parseTaskChurnMark(malformed)) << malformed;
    }
    EXPECT_TRUE(readTaskChurnMark());
}

TEST(ProcessListingTest, AChildKeepsItsEntryUntilReaped) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    // The child's entry from a fresh listing, or none when its pid is not listed.
    auto entryOf = [&]() -> std::optional<uint64_t> {
        for (const auto& listed : listProcesses())
            if (listed.pid == child.pid()) return listed.entry;
        return std::nullopt;
    };
    const auto entry = entryOf();
    ASSERT_TRUE(entry);
    // Two listings of the same live child give the same entry.
    EXPECT_EQ(entryOf(), entry);
    const auto stat = readProcessStat("/proc", child.pid());
    ASSERT_TRUE(stat);
    // The overload that takes an explicit /proc root reads the same process as the pid-only one,
    // going by its start time.
    EXPECT_EQ(stat->starttime, readProcessStat(child.pid())->starttime);
    ::kill(child.pid(), SIGKILL);
    child.reap();
    EXPECT_NE(entryOf(), entry);  // gone, or its pid already another process's
    EXPECT_EQ(processExecutableLink("/proc", ::getpid()), ownExecutablePath());
}

TEST(ProcessListingTest, AProbeFindsAProcessAsListedAndNoThread) {
    Sleeper child;
    ASSERT_GT(child.pid(), 0);
    std::optional<uint64_t> listed;
    for (const auto& process : listProcesses())
        if (process.pid == child.pid()) listed = process.entry;
    ASSERT_TRUE(listed);
    EXPECT_EQ(probeProcess("/proc", child.pid()), listed);
    EXPECT_EQ(processEntry("/proc", child.pid()), listed);

    pid_t tid = 0;
    std::promise<void> stop;
    std::promise<void> started;
    // started makes sure tid is set before it is used, and stop keeps the thread alive while it is
    // probed.
    std::thread thread([&] {
        tid = ::gettid();
        started.set_value();
        stop.get_future().wait();
    });
    started.get_future().wait();
    EXPECT_TRUE(processEntry("/proc", tid));  // reachable by name
    // A thread's id is reachable but is no process of its own, so the probe finds nothing.
    EXPECT_FALSE(probeProcess("/proc", tid));
    stop.set_value();
    thread.join();

    ::kill(child.pid(), SIGKILL);
    child.reap();
    // After the reap, the probe no longer returns the entry listed for the child.
    EXPECT_NE(probeProcess("/proc", child.pid()), listed);
    EXPECT_FALSE(probeProcess("/proc", 0));
}

TEST(ProcessListingTest, AProbeOfAnotherRootReadsTheThreadGroup) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velunor-probe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    // Writes a status file under <root>/<pid>, the layout the probe reads.
    auto task = [&](int pid, const std::string& status) {
        std::filesystem::create_directories(root / std::to_string(pid));
        std::ofstream(root / std::to_string(pid) / "status") << status;
    };
    task(41, "Name:\tleader\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t41\nNgid:\t0\nPid:\t41\n");
    // 42's Tgid 41 differs from its Pid, which marks it a thread of 41; 43 has neither line, and
    // 44 has no directory at all.
    task(42, "Name:\tleader\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t41\nNgid:\t0\nPid:\t42\n");
    task(43, "Name:\tbroken\n");
    EXPECT_EQ(probeProcess(root, 41), processEntry(root, 41));
    EXPECT_TRUE(processEntry(root, 41));
    EXPECT_FALSE(probeProcess(root, 42));  // a thread of 41
    EXPECT_FALSE(probeProcess(root, 43));
    EXPECT_FALSE(probeProcess(root, 44));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velunor::platform
