/*
 * Starts a job process with fork and execve and learns whether it reached exec. The child opens a
 * new session, resets signal handling, optionally switches user and asks to be killed when the
 * spawner dies, attaches its standard streams and moves to /. When a step fails, it writes the
 * stage and errno into a close-on-exec status pipe and exits with 127. The parent reads that pipe:
 * end of file means exec happened, while a full report or a 5 s timeout means failure, and the
 * child is then reaped with waitForChild.
 */
#include "standin/process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/unique_fd.h"

namespace velunor::standin {
namespace {

// What failed in the child, sent back through the status pipe with errno.
enum class ChildStage : int { session, signals, credentials, parentDeath, streams, directory, exec };

// Stage codes read back from the pipe that match no case give "failed".
const char* describeStage(ChildStage stage) {
    switch (stage) {
        case ChildStage::session: return "cannot start a new session";
        case ChildStage::signals: return "cannot reset signal handling";
        case ChildStage::credentials: return "cannot switch user";
        case ChildStage::parentDeath: return "the spawning process ended";
        case ChildStage::streams: return "cannot open standard streams";
        case ChildStage::directory: return "cannot change to /";
        case ChildStage::exec: return "cannot execute";
    }
    return "failed";
}

// Stage and errno go out in a single write, so the parent sees either the whole eight bytes or end
// of file. errno is read first, before any other call can change it.
[[noreturn]] void childFail(int pipeFd, ChildStage stage) {
    int report[2] = {static_cast<int>(stage), errno};
    ssize_t ignored = ::write(pipeFd, report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

// The target descriptor is left without close-on-exec so it survives execve. If open itself
// returned the target number, because that slot was free, dup2 is not used: the flag is cleared
// with fcntl and the descriptor is released so UniqueFd does not close it.
bool openOnto(const char* path, int flags, int target) {
    platform::UniqueFd fd(::open(path, flags | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    if (fd.get() == target) return ::fcntl(fd.release(), F_SETFD, 0) == 0;
    return ::dup2(fd.get(), target) >= 0;
}

// The pointers point into `strings`, so the strings must outlive the returned array and must not
// be resized while it is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Returns the child's pid, or -1 with `error` set. The argv and envp arrays are built before fork,
// so the child does not allocate.
pid_t spawnProcess(const SpawnSpec& spec, std::string& error) {
    // With no arguments given, argv is just the program path: program "/bin/x" gives {"/bin/x"}.
    std::vector<std::string> args = spec.arguments.empty() ? std::vector<std::string>{spec.program} : spec.arguments;
    std::vector<std::string> env = spec.environment;
    auto argv = pointers(args);
    auto envp = pointers(env);
    const char* outPath = spec.standardOutPath.empty() ? "/dev/null" : spec.standardOutPath.c_str();
    const char* errPath = spec.standardErrorPath.empty() ? "/dev/null" : spec.standardErrorPath.c_str();

    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return -1;
    }
    platform::UniqueFd statusRead(statusPipe[0]);
    platform::UniqueFd statusWrite(statusPipe[1]);
    // The parent's pid is taken before fork so the child can tell whether the parent died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        int report = statusWrite.get();
        // A write end at 0, 1 or 2 is moved to 3 or above; otherwise setting up the standard
        // streams would overwrite it and lose the failure channel.
        if (report <= 2) {
            report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
            if (report < 0) ::_exit(127);
        }
        if (::setsid() < 0) childFail(report, ChildStage::session);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across exec, so every disposition is set back to the
        // default.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // reserved ones fail
        }
        sigset_t empty;
        sigemptyset(&empty);
        if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) childFail(report, ChildStage::signals);
        if (spec.uid) {
            if (::setgroups(spec.groups.size(), spec.groups.data()) != 0 || ::setgid(spec.gid) != 0 ||
                ::setuid(*spec.uid) != 0) {
                childFail(report, ChildStage::credentials);
            }
        }
        if (spec.dieWithParent) {
            // The getppid comparison catches a parent that exited between fork and prctl, when the
            // death signal would never come.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                childFail(report, ChildStage::parentDeath);
            }
        }
        // Descriptors leaked into us by whoever started the stand-in must not reach the job.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (!openOnto("/dev/null", O_RDONLY, 0) || !openOnto(outPath, O_WRONLY | O_CREAT | O_APPEND, 1) ||
            !openOnto(errPath, O_WRONLY | O_CREAT | O_APPEND, 2)) {
            childFail(report, ChildStage::streams);
        }
        if (::chdir("/") != 0) childFail(report, ChildStage::directory);
        ::execve(spec.program.c_str(), argv.data(), envp.data());
        childFail(report, ChildStage::exec);
    }

    // The parent's copy of the write end is closed, so the read sees end of file once the child's
    // copy closes at exec or exit.
    statusWrite.reset();
    int report[2] = {0, 0};
    std::size_t got = 0;
    pollfd pfd{statusRead.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool timedOut = false;
    while (got < sizeof report) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // Waits only for the time left before the shared 5 s deadline.
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        ssize_t n = ::read(statusRead.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed by exec: success
        got += static_cast<std::size_t>(n);
    }
    statusRead.reset();
    if (timedOut || got == sizeof report) {
        int status = 0;
        if (timedOut) {
            ::kill(pid, SIGKILL);
            error = "the new process did not start within 5 s";
        } else {
            error = std::string(describeStage(static_cast<ChildStage>(report[0]))) + " " + spec.program + ": " +
                    std::strerror(report[1]);
        }
        // The child is reaped here so it does not stay a zombie; its status is not used.
        waitForChild(pid, std::chrono::seconds(2), status);
        return -1;
    }
    return pid;
}

// Polls with WNOHANG every 5 ms and returns true only when this pid was reaped before the timeout.
// A pid below 1 returns false at once, so it never waits on a process group or on any child.
bool waitForChild(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    if (pid < 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Exit 3 gives "exit code 3". Death by signal 9 gives "signal 9 (" followed by the strsignal text
// and ")". Any other status is printed as its raw number.
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

}  // namespace velunor::standin
