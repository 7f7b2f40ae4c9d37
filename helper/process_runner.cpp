#include "helper/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace velunor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTerminateGrace = 200ms;
constexpr auto kKillGrace = 200ms;
// Without a pidfd, exit is noticed by polling this often.
constexpr auto kExitPollSlice = 10ms;
// After the child has gone, what it wrote is already in the pipes; reading it takes far less
// than this. The bound only matters when a grandchild keeps writing.
constexpr auto kFinalDrainLimit = 250ms;
constexpr size_t kReadChunk = 64 * 1024;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // GNU variant: returns the text
}

// Keeps every pipe end away from 0..2 so the dup2 onto 1 and 2 in the child never lands on itself.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    for (Fd* end : {&readEnd, &writeEnd}) {
        if (end->get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return false;
        end->reset(moved);
    }
    // Only our end is non-blocking; the child's end stays as a tool expects it.
    int flags = ::fcntl(readEnd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t codePoint;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            codePoint = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            codePoint = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        const uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string decodeUTF8(std::string&& bytes) { return isValidUTF8(bytes) ? std::move(bytes) : std::string(); }

Clock::duration clampedSeconds(double seconds) {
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

// One started child: its pid (never reaped by anyone but this object), an optional pidfd for
// exit notification and race-free signalling, and the read ends of its two pipes.
class Child {
public:
    Child(pid_t pid, Fd& out, Fd& err) : pid_(pid) {
        out_.fd.reset(out.release());
        err_.fd.reset(err.release());
        out_.open = out_.fd.get() >= 0;
        err_.open = err_.fd.get() >= 0;
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (!reaped_) abandon();
    }

    // Waits, draining both pipes, until the child has exited (true) or the deadline passes.
    bool waitUntil(Clock::time_point deadline) {
        for (;;) {
            if (reap()) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            auto left = deadline - now;
            if (pidfd_.get() < 0 && left > kExitPollSlice) left = kExitPollSlice;
            pollOnce(pollMilliseconds(left));
        }
    }

    void signal(int signo) {
        if (reaped_) return;
        if (pidfd_.get() >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signo, nullptr, 0) == 0) return;
        // The pid is still ours (unreaped), so it cannot have been reused.
        if (pid_ > 0) ::kill(pid_, signo);
    }

    // Takes what is already in the pipes without waiting for end of file: everything the child
    // wrote is there once it has exited, while a grandchild may hold the pipes open for ever.
    void drainAvailable() {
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
        const pid_t pid = pid_;
        try {
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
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
            r = ::waitpid(pid_, &raw, WNOHANG);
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
        pollfd fds[3];
        nfds_t count = 0;
        Stream* streams[2] = {nullptr, nullptr};
        for (Stream* s : {&out_, &err_}) {
            if (!s->open) continue;
            streams[count] = s;
            fds[count++] = {s->fd.get(), POLLIN, 0};
        }
        const nfds_t streamCount = count;
        if (pidfd_.get() >= 0) fds[count++] = {pidfd_.get(), POLLIN, 0};
        if (count == 0) {
            // Nothing to watch (pipes closed, no pidfd): just let time pass.
            ::poll(nullptr, 0, timeoutMs);
            return;
        }
        if (::poll(fds, count, timeoutMs) <= 0) return;
        for (nfds_t k = 0; k < streamCount; ++k)
            if (fds[k].revents != 0) readSome(*streams[k]);
    }

    // One read; true when bytes arrived.
    bool readSome(Stream& s) {
        if (!s.open) return false;
        char chunk[kReadChunk];
        ssize_t n;
        do {
            n = ::read(s.fd.get(), chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            s.buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            s.open = false;
            s.fd.reset();
        }
        return false;
    }

    pid_t pid_;
    Fd pidfd_;
    Stream out_;
    Stream err_;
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

    // 0 or an errno value.
    int prepare(int stdoutFd, int stderrFd) {
        if (!okActions_ || !okAttr_) return ENOMEM;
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
        return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool okActions_ = false;
    bool okAttr_ = false;
};

ProcessRunResult runChecked(const std::string& executable, const std::vector<std::string>& arguments,
                            double timeout) {
    const auto start = Clock::now();
    const auto deadline = start + clampedSeconds(timeout);

    Fd outRead, outWrite, errRead, errWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) return launchFailure(executable, errno);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int e = setup.prepare(outWrite.get(), errWrite.get())) return launchFailure(executable, e);

    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
        return launchFailure(executable, e);
    outWrite.reset();
    errWrite.reset();

    Child child(pid, outRead, errRead);
    bool exited = child.waitUntil(deadline);
    const bool timedOut = !exited;
    if (!exited) {
        child.signal(SIGTERM);
        exited = child.waitUntil(Clock::now() + kTerminateGrace);
    }
    if (!exited) {
        child.signal(SIGKILL);
        exited = child.waitUntil(Clock::now() + kKillGrace);
    }
    if (!exited) {
        child.abandon();
        ProcessRunResult result;
        result.terminationStatus = -1;
        result.stderr = "Process did not terminate cleanly before timeout.";
        result.timedOut = true;
        return result;
    }

    child.drainAvailable();
    ProcessRunResult result;
    result.terminationStatus = timedOut ? -1 : child.status();
    result.stdout = decodeUTF8(child.takeStdout());
    result.stderr = decodeUTF8(child.takeStderr());
    result.timedOut = timedOut;
    return result;
}

}  // namespace

ProcessRunResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                            double timeout) {
    try {
        return runChecked(executable, arguments, timeout);
    } catch (...) {
        // Only allocation can fail here; the child (if any) was killed and handed to a reaper.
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
