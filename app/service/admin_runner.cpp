#include "app/service/admin_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/service/helper_scripts.h"

extern char** environ;

namespace velunor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Printed by the root shell before it reads the script: its presence tells a status of the
// script apart from pkexec's own 126 and 127.
constexpr std::string_view kStartedMarker = "velunor-admin-script-started";
constexpr size_t kOutputCap = 1 << 20;
constexpr auto kExitPollSlice = 10ms;
constexpr auto kFinalDrainLimit = 250ms;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throwErrno(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

// Both ends close-on-exec and above 2, so the child's dup2 onto 0..2 never lands on itself.
void makePipe(Fd& readEnd, Fd& writeEnd, Fd& ourEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe2");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    for (Fd* end : {&readEnd, &writeEnd}) {
        if (end->get() > STDERR_FILENO) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) throwErrno(errno, "fcntl");
        end->reset(moved);
    }
    int flags = ::fcntl(ourEnd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(ourEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) throwErrno(errno, "fcntl");
}

bool isUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (length == 0 || text.size() - i < length) return false;
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const uint32_t minimum = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// A started child with its standard input fed from `input` and both outputs collected, up to a
// cap, while it runs. Only this object reaps the pid.
class FedChild {
public:
    FedChild(pid_t pid, bool ownGroup, Fd& in, Fd& out, Fd& err, std::string input)
        : pid_(pid), ownGroup_(ownGroup), input_(std::move(input)) {
        in_.reset(in.release());
        out_.reset(out.release());
        err_.reset(err.release());
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        if (input_.empty()) in_.reset();
    }
    FedChild(const FedChild&) = delete;
    FedChild& operator=(const FedChild&) = delete;
    ~FedChild() { abandon(); }

    bool waitUntil(Clock::time_point deadline) {
        for (;;) {
            if (reap()) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            auto left = deadline - now;
            if (pidfd_.get() < 0 && left > kExitPollSlice) left = kExitPollSlice;
            pollOnce(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    }

    void signal(int signo) {
        if (reaped_ || pid_ <= 1) return;
        // The script's own children go with it; pkexec's root child refuses our signals anyway.
        if (ownGroup_ && ::killpg(pid_, signo) == 0) return;
        ::kill(pid_, signo);
    }

    // What is already in the pipes; a grandchild holding them open does not extend this.
    void drainAvailable() {
        in_.reset();
        const auto limit = Clock::now() + kFinalDrainLimit;
        while ((out_.get() >= 0 || err_.get() >= 0) && Clock::now() < limit) {
            const bool progressOut = readSome(out_, outText_);
            const bool progressErr = readSome(err_, errText_);
            if (!progressOut && !progressErr) break;
        }
    }

    // A child that would not die is collected by a background thread instead of lingering.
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
        }
    }

    int status() const { return status_; }
    const std::string& standardOutput() const { return outText_; }
    const std::string& standardError() const { return errText_; }

private:
    bool reap() {
        if (reaped_) return true;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped_ = true;
        status_ = r < 0 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : -1;
        return true;
    }

    void pollOnce(int timeoutMs) {
        pollfd fds[4];
        nfds_t count = 0;
        if (in_.get() >= 0) fds[count++] = {in_.get(), POLLOUT, 0};
        if (out_.get() >= 0) fds[count++] = {out_.get(), POLLIN, 0};
        if (err_.get() >= 0) fds[count++] = {err_.get(), POLLIN, 0};
        if (pidfd_.get() >= 0) fds[count++] = {pidfd_.get(), POLLIN, 0};
        if (::poll(fds, count, timeoutMs) <= 0) return;
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == in_.get()) writeSome();
            else if (fds[k].fd == out_.get()) readSome(out_, outText_);
            else if (fds[k].fd == err_.get()) readSome(err_, errText_);
        }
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

    static bool readSome(Fd& fd, std::string& buffer) {
        if (fd.get() < 0) return false;
        char chunk[16 * 1024];
        ssize_t n;
        do {
            n = ::read(fd.get(), chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            buffer.append(chunk, std::min(static_cast<size_t>(n), kOutputCap - std::min(kOutputCap, buffer.size())));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fd.reset();
        return false;
    }

    pid_t pid_;
    bool ownGroup_;
    std::string input_;
    size_t written_ = 0;
    Fd in_, out_, err_, pidfd_;
    std::string outText_, errText_;
    bool reaped_ = false;
    int status_ = -1;
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        if (int e = ::posix_spawn_file_actions_init(&actions)) throwErrno(e, "posix_spawn_file_actions_init");
        if (int e = ::posix_spawnattr_init(&attr)) {
            ::posix_spawn_file_actions_destroy(&actions);
            throwErrno(e, "posix_spawnattr_init");
        }
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int error, const char* what) {
    if (error != 0) throwErrno(error, what);
}

}  // namespace

PkexecAdministratorRunner::PkexecAdministratorRunner() : PkexecAdministratorRunner(Options{}) {}

PkexecAdministratorRunner::PkexecAdministratorRunner(Options options) : options_(std::move(options)) {
    if (!options_.runningAsRoot) options_.runningAsRoot = [] { return ::geteuid() == 0; };
}

AdministratorRunResult PkexecAdministratorRunner::runAsAdministrator(const std::string& scriptName,
                                                                     const std::string& scriptText) {
    // The root shell announces itself, takes the whole script from standard input, detaches
    // from it and runs the script as its own shell, named after the script.
    const std::string launcher = "print -r -- " + std::string(kStartedMarker) +
                                 "; script=$(</dev/stdin) || exit 125; exec </dev/null; exec " +
                                 shellQuote(options_.zshPath) + " -f -c \"$script\" \"$0\"";
    const bool direct = options_.runningAsRoot();
    std::vector<std::string> arguments;
    if (!direct) arguments.push_back(options_.pkexecPath);
    arguments.insert(arguments.end(), {options_.zshPath, "-f", "-c", launcher, scriptName});

    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    makePipe(inRead, inWrite, inWrite);
    makePipe(outRead, outWrite, outRead);
    makePipe(errRead, errWrite, errRead);

    SpawnSetup setup;
    check(::posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), STDIN_FILENO), "adddup2");
    check(::posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), STDOUT_FILENO), "adddup2");
    check(::posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), STDERR_FILENO), "adddup2");
    check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "addclosefrom");
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    check(::posix_spawnattr_setsigmask(&setup.attr, &none), "setsigmask");
    check(::posix_spawnattr_setsigdefault(&setup.attr, &all), "setsigdefault");
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Only the direct run gets a group of its own: pkexec may need the terminal's foreground group
    // to ask for a password there.
    if (direct) {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(::posix_spawnattr_setpgroup(&setup.attr, 0), "setpgroup");
    }
    check(::posix_spawnattr_setflags(&setup.attr, flags), "setflags");

    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    check(::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ), arguments[0].c_str());
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    FedChild child(pid, direct, inWrite, outRead, errRead, scriptText);
    bool exited = child.waitUntil(Clock::now() + options_.timeLimit);
    const bool timedOut = !exited;
    for (int signo : {SIGTERM, SIGKILL}) {
        if (exited) break;
        child.signal(signo);
        exited = child.waitUntil(Clock::now() + options_.terminateGrace);
    }
    AdministratorRunResult result;
    result.timedOut = timedOut;
    if (!exited) {
        child.abandon();
        return result;
    }
    child.drainAvailable();
    result.status = timedOut ? -1 : child.status();
    result.scriptStarted = child.standardOutput().starts_with(std::string(kStartedMarker) + "\n");
    if (isUTF8(child.standardError())) result.standardError = child.standardError();
    return result;
}

BlessInstallerError classifyAdministratorFailureMessage(const std::string& message) {
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto contains = [](const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    };
    if (contains(lower, "user canceled") || contains(lower, "user cancelled") || contains(message, "(-128)") ||
        contains(message, "(-60005)") || contains(message, "(-60007)") || contains(message, "(-60008)") ||
        contains(lower, "administrator user name or password")) {
        return BlessInstallerError::authorizationFailed(message);
    }
    return BlessInstallerError::installScriptFailed(message);
}

std::optional<BlessInstallerError> administratorRunFailure(const AdministratorRunResult& result) {
    if (result.timedOut) return BlessInstallerError::authorizationTimedOut();
    if (result.status == 0) return std::nullopt;
    if (!result.scriptStarted && result.status == 126) {
        return classifyAdministratorFailureMessage(kAdministratorPromptDismissedMessage);
    }
    if (!result.scriptStarted && result.status == 127) {
        return classifyAdministratorFailureMessage(kAdministratorAuthenticationRefusedMessage);
    }
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = result.standardError.find_first_not_of(blanks);
    if (first == std::string::npos) return classifyAdministratorFailureMessage("Unknown script error.");
    const auto last = result.standardError.find_last_not_of(blanks);
    // Like osascript, the message ends with the status in parentheses.
    return classifyAdministratorFailureMessage(result.standardError.substr(first, last - first + 1) + " (" +
                                               std::to_string(result.status) + ")");
}

void runPrivilegedScript(AdministratorRunning& runner, const std::string& scriptName, const std::string& scriptText) {
    if (auto failure = administratorRunFailure(runner.runAsAdministrator(scriptName, scriptText))) throw *failure;
}

}  // namespace velunor
