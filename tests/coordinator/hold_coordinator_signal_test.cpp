// A real process with a coordinator over fakes receives a termination signal while holding and
// muted, or while it starts: it must resume the daemons, unmute, record the signal and exit 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "coordinator_fakes.h"
#include "helper/hold_state_persistence.h"
#include "platform/process_handle.h"

namespace velunor {
namespace {

using namespace fakes;

// Writes the text and a newline in one write call. The forked child cannot use gtest assertions,
// so a short or failed write ends it with exit code 3, which the parent sees as a nonzero status.
void writeLine(int fd, const std::string& text) {
    const std::string line = text + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
}

// Runs in the forked child; never returns.
[[noreturn]] void runChild(const std::filesystem::path& stateFile, const std::filesystem::path& logFile, int events) {
    // Sends the child's stderr into a fresh log file. The parent reads that file after the child
    // exits and expects exactly one restore line in it.
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(4);

    auto controller = std::make_shared<FakeController>();
    // Reports every controller call to the parent through the pipe, so the parent can check which
    // calls were made and in what order.
    controller->onCall = [events](const std::string& call) { writeLine(events, call); };
    HoldCoordinatorCollaborators collaborators;
    collaborators.controller = controller;
    collaborators.persistence = std::make_shared<FileHoldStatePersistence>(stateFile);
    collaborators.detectTargets = [] { return DetectionResult{}; };
    collaborators.serviceStates = [] { return std::vector<LaunchdServiceState>{}; };
    collaborators.sanitizePersistedHeldTargets = sanitizeAgainstAllowlist;
    // Real signal sources, real timer, real exit.
    auto coordinator = HoldCoordinator::create(std::move(collaborators));
    // Each setup failure exits with its own code (5 or 6), so a failed start shows up in the
    // parent as a distinct exit status rather than a hang.
    if (!HoldCoordinatorTestAccess::commitHold(*coordinator, heldPair, "cam-1", {}).success) ::_exit(5);
    if (!coordinator->muteMic().success) ::_exit(6);
    // Marks the end of setup. readLines stops once it sees this line.
    writeLine(events, "ready");
    // The child can only leave this loop through the coordinator's own signal handling. If it
    // never exits, waitForExit kills it after its timeout.
    for (;;) ::pause();
}

// Reads what the child reported until it closes its end or the deadline passes.
std::vector<std::string> readLines(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        // Gives up after 10 seconds with no data, or on a poll error, and returns whatever arrived
        // so far.
        if (::poll(&waiting, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Stops only when "ready" has arrived and the buffer ends at a newline, so the last line
        // is complete.
        if (text.find("ready\n") != std::string::npos && text.back() == '\n') break;
    }
    std::vector<std::string> lines;
    // Splits on newlines. A trailing fragment without a newline is dropped.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::vector<std::string> readRest(int fd) {
    std::string text;
    char buffer[256];
    // Reads until end of file. This is only called after the child has exited or been killed, and
    // the parent no longer holds the writing end, so the read cannot block forever.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Waits for the child's exit, at most timeoutMs; kills it when it does not end.
std::optional<int> waitForExit(pid_t child, int timeoutMs) {
    // On timeout the child is killed, but it is still reaped below. In that case the result is
    // nullopt, so a hung child fails the test instead of leaving a zombie.
    const bool ended = platform::ProcessHandle::pin(child).waitForExit(std::chrono::milliseconds(timeoutMs));
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return std::nullopt;
    return ended ? std::optional<int>(status) : std::nullopt;
}

class TerminationSignal : public testing::TestWithParam<int> {};

TEST_P(TerminationSignal, RestoresRecordsAndExitsZero) {
    SKIP_UNLESS_ROOT();
    const int signal = GetParam();
    TempStateDirectory dir;
    const std::filesystem::path logFile = dir.root() / "child.log";
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    platform::UniqueFd reading(pipeFds[0]);
    platform::UniqueFd writing(pipeFds[1]);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops the reading end and the parent drops the writing end, so end of file on
        // the pipe depends only on the child.
        reading.reset();
        runChild(dir.stateFile(), logFile, writing.get());
    }
    writing.reset();

    // Of the setup steps, only the mute shows up as a reported controller call before "ready".
    EXPECT_EQ(readLines(reading.get()), (std::vector<std::string>{"mute", "ready"}));
    // The signal is sent only after setup is confirmed, so it always arrives while the child is
    // holding and muted.
    ASSERT_EQ(::kill(child, signal), 0);
    const std::optional<int> status = waitForExit(child, 10000);
    const std::vector<std::string> afterSignal = readRest(reading.get());
    reading.reset();

    ASSERT_TRUE(status.has_value()) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The restore must come before the unmute.
    EXPECT_EQ(afterSignal, (std::vector<std::string>{"restore 2", "unmute"}));

    // For example, SIGTERM (15) gives the reason "helper_signal_15".
    const std::string reason = "helper_signal_" + std::to_string(signal);
    HoldState expected = HoldState::idle();
    expected.lastRestoreReason = reason;
    // After the restore, the stored state must be idle, differing only in the recorded reason.
    EXPECT_EQ(FileHoldStatePersistence(dir.stateFile()).load(), expected);

    std::ifstream log(logFile);
    std::vector<std::string> logLines;
    for (std::string line; std::getline(log, line);) logLines.push_back(line);
    EXPECT_EQ(logLines, std::vector<std::string>{"[VelunorHelper] restore " + reason + " for " + primaryLabel + ", " +
                                                 captureLabel});
}

// The state file, with the process sending itself SIGTERM at one step of the start-up restore: from
// inside the window before the signal sources exist.
class SignallingPersistence : public HoldStatePersisting {
public:
    // Wraps the real state file and sends SIGTERM to its own process when the named step runs. The
    // flag sent_ makes sure this happens once, even if the step repeats.
    SignallingPersistence(std::filesystem::path stateFile, std::string step)
        : file_(std::move(stateFile)), step_(std::move(step)) {}
    std::optional<HoldState> load() override {
        at("load");
        return file_.load();
    }
    void save(const HoldState& state) override {
        at("save");
        file_.save(state);
    }
    void clear() override { file_.clear(); }
    void at(const std::string& step) {
        if (step != step_ || sent_) return;
        sent_ = true;
        ::kill(::getpid(), SIGTERM);
    }

private:
    FileHoldStatePersistence file_;
    std::string step_;
    bool sent_ = false;
};

// Runs in the forked child, started as the daemon starts; never returns.
[[noreturn]] void runStartingChild(const std::filesystem::path& stateFile, const std::string& step) {
    // Blocking first keeps the self-sent SIGTERM pending, rather than letting its default action
    // kill the process, until the coordinator's signal sources exist.
    HoldCoordinator::blockTerminationSignals();
    auto persistence = std::make_shared<SignallingPersistence>(stateFile, step);
    HoldCoordinatorCollaborators collaborators;
    collaborators.controller = std::make_shared<FakeController>();
    collaborators.persistence = persistence;
    // Lets "detection" be a trigger step alongside "load" and "save".
    collaborators.detectTargets = [persistence] {
        persistence->at("detection");
        return DetectionResult{};
    };
    collaborators.serviceStates = [] { return std::vector<LaunchdServiceState>{}; };
    collaborators.sanitizePersistedHeldTargets = sanitizeAgainstAllowlist;
    auto coordinator = HoldCoordinator::create(std::move(collaborators));
    for (;;) ::pause();
}

class SignalDuringStartup : public testing::TestWithParam<const char*> {};

TEST_P(SignalDuringStartup, IsHandledOnceTheSourcesExist) {
    SKIP_UNLESS_ROOT();
    TempStateDirectory dir;
    // Stores a holding, muted state so the start-up has something to restore while the signal is
    // pending.
    HoldState recorded = HoldState::idle();
    recorded.mode = "holding";
    recorded.leaseID = "LEASE";
    recorded.heldTargets = heldPair;
    recorded.micMuted = true;
    FileHoldStatePersistence(dir.stateFile()).save(recorded);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) runStartingChild(dir.stateFile(), GetParam());
    const std::optional<int> status = waitForExit(child, 10000);

    // nullopt here means the child was killed after 10 seconds because the pending signal never
    // ended it.
    ASSERT_TRUE(status.has_value()) << "the signal was lost: the child ran on";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << " without its restore";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    HoldState expected = HoldState::idle();
    expected.lastRestoreReason = "helper_signal_15";
    EXPECT_EQ(FileHoldStatePersistence(dir.stateFile()).load(), expected);
}

// One run per start-up step at which the signal is sent.
INSTANTIATE_TEST_SUITE_P(Coordinator, SignalDuringStartup, testing::Values("load", "detection", "save"));

// Names each case by its signal abbreviation, such as TERM, instead of a numeric index.
INSTANTIATE_TEST_SUITE_P(Coordinator, TerminationSignal, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace velunor
