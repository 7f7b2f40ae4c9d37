#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

#include "platform/process_handle.h"
#include "platform/transport_frames.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace velunor {
namespace {

using Fd = platform::UniqueFd;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Without a pidfd, exit is noticed by polling this often.
constexpr auto kExitPollSlice = 10ms;
// After the child has gone, what it wrote is already in the pipes; reading it takes far less
// than this. The bound only matters when a grandchild keeps writing.
constexpr auto kFinalDrainLimit = 250ms;
constexpr size_t kReadChunk = 64 * 1024;

std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // GNU variant: returns the text
}

// Keeps every pipe end away from 0..2 so the dup2 onto 0..2 in the child never lands on itself.
// Only our end is non-blocking; the child's end stays as a tool expects it. 0 or an errno value.
int makePipe(Fd& readEnd, Fd& writeEnd, const Fd& ourEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    for (Fd* end : {&readEnd, &writeEnd}) {
        if (end->get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        end->reset(moved);
    }
    int flags = ::fcntl(ourEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ourEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

std::string decodeUTF8(std::string&& bytes) { return platform::isValidUtf8(bytes) ? std::move(bytes) : std::string(); }

Clock::duration clampedSeconds(std::chrono::duration<double> duration) {
    const double seconds = duration.count();
    if (!(seconds > 0)) return Clock::duration::zero();  // also NaN
    constexpr double kLongest = 365.0 * 24 * 3600;
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}

int pollMilliseconds(Clock::duration left) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (ms < 0) return 0;
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// One started child: its handle (the pid is never reaped by anyone but this object; the pidfd, when
// the kernel gives one, tells of its exit and signals it without a race), the write end of its
// standard input with what is still to be written there, and the read ends of its two output pipes.
class Child {
public:
    Child(pid_t pid, bool ownGroup, Fd& in, std::string_view input, Fd& out, Fd& err, size_t outputLimit,
          const std::function<Clock::time_point()>& clock)
        : process_(platform::ProcessHandle::pin(pid)),
          ownGroup_(ownGroup),
          input_(input),
          outputLimit_(outputLimit),
          clock_(clock) {
        in_.reset(in.release());
        if (input_.empty()) in_.reset();
        out_.fd.reset(out.release());
        err_.fd.reset(err.release());
        out_.open = out_.fd.get() >= 0;
        err_.open = err_.fd.get() >= 0;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (!reaped_) abandon();
    }

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

    // Waits, feeding standard input and draining both pipes, until the child has exited (true)
    // or the deadline, on the run's clock, passes.
    bool waitUntil(Clock::time_point deadline) {
        for (;;) {
            if (reap()) return true;
            const auto now = this->now();
            if (now >= deadline) return false;
            auto left = deadline - now;
            // Without a pidfd exit is only seen by looking; another clock may jump meanwhile.
            if ((!process_.pinned() || clock_) && left > kExitPollSlice) left = kExitPollSlice;
            pollOnce(pollMilliseconds(left));
        }
    }

    void signal(int signo) {
        if (reaped_ || process_.pid() <= 1) return;
        // The group keeps its id while the unreaped leader holds it, so this cannot hit strangers.
        if (ownGroup_ && ::killpg(process_.pid(), signo) == 0) return;
        // The pid is still ours (unreaped), so even without a pidfd it cannot have been reused.
        process_.signal(signo);
    }

    // Takes what is already in the pipes without waiting for end of file: everything the child
    // wrote is there once it has exited, while a grandchild may hold the pipes open for ever.
    void drainAvailable() {
        in_.reset();
        const auto limit = Clock::now() + kFinalDrainLimit;
        while ((out_.open || err_.open) && Clock::now() < limit) {
            const bool progressOut = readSome(out_);
            const bool progressErr = readSome(err_);
            if (!progressOut && !progressErr) break;
        }
    }

    int32_t status() const { return status_; }
    std::string takeStdout() { return std::move(out_.buffer); }
    std::string takeStderr() { return std::move(err_.buffer); }

    // A child that would not die: kill it and let a background thread collect it so it does
    // not linger as a zombie; the caller does not wait for that.
    void abandon() {
        if (reaped_) return;
        signal(SIGKILL);
        reaped_ = true;
        const pid_t pid = process_.pid();
        try {
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
            }).detach();
        } catch (...) {
            // No thread to spare: the zombie stays until the process ends.
        }
    }

private:
    struct Stream {
        Fd fd;
        bool open = false;
        std::string buffer;
    };

    bool reap() {
        if (reaped_) return true;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(process_.pid(), &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped_ = true;
        if (r < 0) {
            status_ = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
        } else if (WIFEXITED(raw)) {
            status_ = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
            status_ = WTERMSIG(raw);
        } else {
            status_ = -1;
        }
        return true;
    }

    void pollOnce(int timeoutMs) {
        pollfd fds[4];
        Stream* streams[4] = {};  // per entry: the output it reads, or none (input, pidfd)
        nfds_t count = 0;
        const bool feeding = in_.get() >= 0;
        if (feeding) fds[count++] = {in_.get(), POLLOUT, 0};
        for (Stream* s : {&out_, &err_}) {
            if (!s->open) continue;
            streams[count] = s;
            fds[count++] = {s->fd.get(), POLLIN, 0};
        }
        if (process_.pinned()) fds[count++] = {process_.descriptor(), POLLIN, 0};
        if (count == 0) {
            // Nothing to watch (pipes closed, no pidfd): just let time pass.
            ::poll(nullptr, 0, timeoutMs);
            return;
        }
        if (::poll(fds, count, timeoutMs) <= 0) return;
        if (feeding && fds[0].revents != 0) writeSome();
        for (nfds_t k = 0; k < count; ++k)
            if (streams[k] && fds[k].revents != 0) readSome(*streams[k]);
    }

    // A reader that went away must not end this process with SIGPIPE: the signal is blocked for
    // the write and a pending one is taken back.
    void writeSome() {
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        ssize_t n;
        do {
            n = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
        } while (n < 0 && errno == EINTR);
        const int error = errno;
        if (n < 0 && error == EPIPE) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipeSignal, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (n > 0) written_ += static_cast<size_t>(n);
        if ((n < 0 && error != EAGAIN && error != EWOULDBLOCK) || written_ == input_.size()) in_.reset();
    }

    // One read; true when bytes arrived, kept or not.
    bool readSome(Stream& s) {
        if (!s.open) return false;
        char chunk[kReadChunk];
        ssize_t n;
        do {
            n = ::read(s.fd.get(), chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            const size_t room = outputLimit_ - std::min(outputLimit_, s.buffer.size());
            s.buffer.append(chunk, std::min(static_cast<size_t>(n), room));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            s.open = false;
            s.fd.reset();
        }
        return false;
    }

    platform::ProcessHandle process_;
    bool ownGroup_;
    Fd in_;
    std::string_view input_;
    size_t written_ = 0;
    size_t outputLimit_;
    Stream out_;
    Stream err_;
    const std::function<Clock::time_point()>& clock_;
    bool reaped_ = false;
    int32_t status_ = -1;
};

ProcessRunResult launchFailure(const std::string& executable, int error) {
    ProcessRunResult result;
    result.terminationStatus = -1;
    result.stderr = "Failed to launch " + executable + ": " + errorText(error);
    result.timedOut = false;
    return result;
}

// Every signal, including the ones glibc keeps for itself (SIGRTMIN's reserved range): glibc's
// sigfillset leaves those out, and posix_spawn then sets them to SIG_IGN in the child, which an
// exec keeps. The bits are set directly because sigaddset refuses them.
void allSignals(sigset_t& set) {
    sigfillset(&set);
    constexpr unsigned kBitsPerWord = 8 * sizeof(set.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
        const auto bit = static_cast<unsigned>(sig - 1);
        set.__val[bit / kBitsPerWord] |= 1UL << (bit % kBitsPerWord);
    }
}

class SpawnSetup {
public:
    SpawnSetup() {
        okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (okActions_) ::posix_spawn_file_actions_destroy(&actions_);
        if (okAttr_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0 or an errno value. A negative stdinFd leaves standard input inherited.
    int prepare(int stdinFd, int stdoutFd, int stderrFd, bool ownGroup) {
        if (!okActions_ || !okAttr_) return ENOMEM;
        if (stdinFd >= 0)
            if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stdinFd, STDIN_FILENO)) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, STDOUT_FILENO)) return e;
        if (int e = ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, STDERR_FILENO)) return e;
        // Descriptors opened elsewhere in the process without O_CLOEXEC must not leak either.
        if (int e = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return e;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        allSignals(all);
        if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
        if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (ownGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            if (int e = ::posix_spawnattr_setpgroup(&attr_, 0)) return e;
        }
        return ::posix_spawnattr_setflags(&attr_, flags);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool okActions_ = false;
    bool okAttr_ = false;
};

ProcessRunOutput launchError(int error) {
    ProcessRunOutput output;
    output.launchError = error;
    return output;
}

ProcessRunOutput runChecked(const ProcessRunRequest& request) {
    const auto deadline = (request.clock ? request.clock() : Clock::now()) + clampedSeconds(request.timeout);
    const bool feeding = request.standardInput.has_value();

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (feeding)
        if (int e = makePipe(inRead, inWrite, inWrite)) return launchError(e);
    if (int e = makePipe(outRead, outWrite, outRead)) return launchError(e);
    if (int e = makePipe(errRead, errWrite, errRead)) return launchError(e);

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int e = setup.prepare(feeding ? inRead.get() : -1, outWrite.get(), errWrite.get(), request.ownProcessGroup))
        return launchError(e);

    std::vector<char*> envp;
    if (request.environment) {
        envp.reserve(request.environment->size() + 1);
        for (const auto& entry : *request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, request.executable.c_str(), setup.actions(), setup.attr(), argv.data(),
                              request.environment ? envp.data() : environ))
        return launchError(e);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    Child child(pid, request.ownProcessGroup, inWrite, feeding ? std::string_view(*request.standardInput) : "", outRead,
                errRead, request.outputLimit, request.clock);
    bool exited = child.waitUntil(deadline);
    const bool timedOut = !exited;
    if (!exited) {
        child.signal(SIGTERM);
        exited = child.waitUntil(child.now() + clampedSeconds(request.terminateGrace));
    }
    if (!exited) {
        child.signal(SIGKILL);
        exited = child.waitUntil(child.now() + clampedSeconds(request.killGrace));
    }
    ProcessRunOutput output;
    output.timedOut = timedOut;
    if (!exited) {
        child.abandon();
        output.abandoned = true;
        return output;
    }

    child.drainAvailable();
    output.terminationStatus = timedOut ? -1 : child.status();
    output.standardOutput = child.takeStdout();
    output.standardError = child.takeStderr();
    return output;
}

}  // namespace

ProcessRunOutput runProcess(const ProcessRunRequest& request) {
    try {
        return runChecked(request);
    } catch (...) {
        // Only allocation can fail here; the child (if any) was killed and handed to a reaper.
        return launchError(ENOMEM);
    }
}

ProcessRunResult runProcess(const std::string& executable, const std::vector<std::string>& arguments, double timeout) {
    try {
        ProcessRunRequest request;
        request.executable = executable;
        request.arguments = arguments;
        request.timeout = std::chrono::duration<double>(timeout);
        ProcessRunOutput output = runProcess(request);
        if (output.launchError != 0) return launchFailure(executable, output.launchError);
        ProcessRunResult result;
        result.timedOut = output.timedOut;
        if (output.abandoned) {
            result.terminationStatus = -1;
            result.stderr = "Process did not terminate cleanly before timeout.";
            return result;
        }
        result.terminationStatus = output.terminationStatus;
        result.stdout = decodeUTF8(std::move(output.standardOutput));
        result.stderr = decodeUTF8(std::move(output.standardError));
        return result;
    } catch (...) {
        return launchFailure(executable, ENOMEM);
    }
}

ProcessRunResult SystemProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                          double timeout) const {
    return runProcess(executable, arguments, timeout);
}

const ProcessRunner& systemProcessRunner() {
    static const SystemProcessRunner runner;
    return runner;
}

}  // namespace velunor
