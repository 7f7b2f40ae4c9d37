// The controller's signals on real child processes: stopped is state T in /proc, resumed is not,
// ended is gone; pids that name no single process are never signalled.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helper/hold_state_persistence.h"
#include "tests/control/control_fakes.h"
#include "tests/coordinator/coordinator_fakes.h"
#include "tests/control/process_state.h"
#include "tests/support/root_requirement.h"

namespace velunor::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A child that waits for signals; killed and reaped when the test ends.
class Child {
public:
    explicit Child(bool ignoreTerm = false) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        platform::UniqueFd reading(ends[0]);
        platform::UniqueFd writing(ends[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
            char byte = 1;
            if (::write(writing.get(), &byte, 1) != 1) ::_exit(3);
            for (;;) ::pause();
        }
        // Signals sent before the child has set itself up would meet the wrong dispositions.
        writing.reset();
        char byte = 0;
        if (::read(reading.get(), &byte, 1) != 1) ADD_FAILURE() << "child did not start";
    }
    ~Child() { reap(); }
    pid_t pid() const { return pid_; }
    // Kills (if still there) and reaps; returns how it ended.
    int reap() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }
    // Reaps a child that has already ended.
    int waitEnded() {
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

class RealSignalTest : public ::testing::Test {
protected:
    HelperServiceController controller() {
        return HelperServiceController(HelperServiceControllerSeams{launchd, nullptr, nullptr, nullptr});
    }
    void launchdReports(const std::string& label, pid_t pid) { launchd->pids["system/" + label] = pid; }

    std::shared_ptr<FakeLaunchd> launchd = std::make_shared<FakeLaunchd>();
    std::shared_ptr<ProcessSignaling> signals = makeSystemProcessSignaling();
};

TEST_F(RealSignalTest, HoldStopsTheProcessAndRestoreResumesIt) {
    Child child;
    launchdReports(captureLabel, child.pid());
    auto c = controller();
    const HeldTarget heldTarget = c.holdTarget(target(captureLabel), std::nullopt);
    EXPECT_EQ(heldTarget.pid, child.pid());
    EXPECT_TRUE(becomesStopped(child.pid()));

    c.restoreHeldTargets({heldTarget});
    EXPECT_TRUE(becomesRunning(child.pid()));
}

TEST_F(RealSignalTest, TerminateEndsAProcessWithSigtermOrSigkill) {
    for (bool ignoreTerm : {false, true}) {
        Child child(ignoreTerm);
        launchdReports(captureLabel, child.pid());
        EXPECT_EQ(controller().terminateTarget(target(captureLabel), std::nullopt), child.pid());
        const int status = child.waitEnded();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), ignoreTerm ? SIGKILL : SIGTERM);
    }
}

TEST_F(RealSignalTest, RefreshStopsTheRespawnedProcess) {
    Child first;
    const pid_t firstPID = first.pid();
    first.reap();
    Child respawned;
    launchdReports(captureLabel, respawned.pid());

    auto refreshed = controller().refreshHeldTargets({held(captureLabel, firstPID)});
    EXPECT_THAT(refreshed, ElementsAre(held(captureLabel, respawned.pid())));
    EXPECT_TRUE(becomesStopped(respawned.pid()));
    controller().restoreHeldTargets(refreshed);
    EXPECT_TRUE(becomesRunning(respawned.pid()));
}

TEST_F(RealSignalTest, RefreshStopsAHeldProcessThatSomeoneResumed) {
    Child child;
    launchdReports(captureLabel, child.pid());
    auto c = controller();
    const HeldTarget heldTarget = c.holdTarget(target(captureLabel), std::nullopt);
    ASSERT_TRUE(becomesStopped(child.pid()));
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    ASSERT_TRUE(becomesRunning(child.pid()));

    EXPECT_THAT(c.refreshHeldTargets({heldTarget}), ElementsAre(heldTarget));
    EXPECT_TRUE(becomesStopped(child.pid()));
}

TEST_F(RealSignalTest, AProcessThatEndedIsNotRunningEvenBeforeItIsReaped) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // Ended as a whole, not reaped. /proc shows the leader a zombie as soon as it is one, while a
    // thread of the child may still be on its way out (ThreadSanitizer's runtime starts one in it).
    ASSERT_TRUE(eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }));
    ASSERT_EQ(processState(pid), 'Z');
    EXPECT_FALSE(signals->open(pid));
    EXPECT_FALSE(controller().isProcessAlive(pid));
    EXPECT_TRUE(controller().waitForProcessExit(pid, 0.25));
    ::waitpid(pid, nullptr, 0);
}

TEST_F(RealSignalTest, StateOfAProcessIsRunningStoppedOrExited) {
    using State = ProcessSignaling::State;
    Child child;
    const pid_t pid = child.pid();
    auto handle = signals->open(pid);
    ASSERT_TRUE(handle);
    EXPECT_EQ(signals->state(*handle), State::running);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(becomesStopped(pid));
    EXPECT_EQ(signals->state(*handle), State::stopped);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }));
    EXPECT_EQ(signals->state(*handle), State::exited) << "ended, not yet reaped";
    child.waitEnded();
    EXPECT_EQ(signals->state(*handle), State::exited) << "reaped";
}

TEST_F(RealSignalTest, APinnedProcessIsTheOnlyOneItsHandleSignals) {
    Child child;
    auto handle = signals->open(child.pid());
    ASSERT_TRUE(handle);
    EXPECT_EQ(signals->signal(*handle, SIGSTOP), 0);
    EXPECT_TRUE(becomesStopped(child.pid()));
    EXPECT_EQ(signals->signal(*handle, SIGCONT), 0);
    child.reap();
    // Whatever takes the pid over now, the handle reaches nobody.
    EXPECT_EQ(signals->signal(*handle, SIGCONT), ESRCH);
    EXPECT_TRUE(signals->waitForExit(*handle, std::chrono::milliseconds(0)));
}

TEST_F(RealSignalTest, PIDsThatNameNoSingleProcessAreNeverSignalled) {
    for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{-12345}, int64_t{1} << 33}) {
        EXPECT_FALSE(signals->open(pid)) << pid;
        // Handed over anyway, such a pid is refused before the kernel sees it (0 and -1 would mean
        // our own process group or every process).
        EXPECT_EQ(signals->signal(ProcessHandle(static_cast<pid_t>(pid)), SIGSTOP), ESRCH) << pid;
    }
    auto c = controller();
    c.restoreHeldTargets({held(captureLabel, 0), held(captureLabel, -1)});
    EXPECT_EQ(processState(::getpid()), 'R');
}

// A daemon started anew reads a state file (valid, root's) that names two stopped processes: the camera
// daemon it held is resumed; a stranger's stopped process recorded under a camera label is not,
// unless the record still describes that very process.
TEST_F(RealSignalTest, StartupRestoreResumesOnlyTheProcessesThatWereHeld) {
    VELUNOR_REQUIRE_ROOT("needs root");
    Child cameraDaemon;
    launchdReports(captureLabel, cameraDaemon.pid());
    const HeldTarget heldDaemon = controller().holdTarget(target(captureLabel), std::nullopt);
    ASSERT_TRUE(heldDaemon.process);
    // After the restart launchd knows neither: only the record can lead to them.
    launchd->pids.clear();

    Child stranger;
    ASSERT_EQ(::kill(stranger.pid(), SIGSTOP), 0);
    ASSERT_TRUE(becomesStopped(stranger.pid()));
    const auto strangerNow = signals->identity(*signals->open(stranger.pid()));
    ASSERT_TRUE(strangerNow);
    struct Case {
        const char* name;
        std::optional<ProcessIdentity> recorded;
        bool resumed;
    };
    const Case cases[] = {
        {"recorded_before_identities", std::nullopt, false},
        {"started_at_another_time", ProcessIdentity{strangerNow->startTime - 1, strangerNow->program}, false},
        {"another_program", ProcessIdentity{strangerNow->startTime, "/usr/libexec/appleh13camerad"}, false},
        {"the_process_itself", strangerNow, true},
    };
    fakes::TempStateDirectory directory;
    for (const Case& c : cases) {
        ASSERT_EQ(::kill(cameraDaemon.pid(), SIGSTOP), 0);
        ASSERT_TRUE(becomesStopped(cameraDaemon.pid())) << c.name;
        HeldTarget strangerEntry = held(primaryLabel, stranger.pid());
        strangerEntry.process = c.recorded;
        HoldState record;
        record.mode = "holding";
        record.leaseID = "A5C1D2E3-0000-4000-8000-000000000001";
        record.heldTargets = {heldDaemon, strangerEntry};
        FileHoldStatePersistence(directory.stateFile()).save(record);

        HoldCoordinatorCollaborators collaborators;
        collaborators.controller = std::make_shared<HelperServiceController>(
            HelperServiceControllerSeams{launchd, nullptr, nullptr, nullptr});
        collaborators.persistence = std::make_shared<FileHoldStatePersistence>(directory.stateFile());
        collaborators.detectTargets = [] { return DetectionResult{}; };
        collaborators.serviceStates = [] { return std::vector<LaunchdServiceState>{}; };
        collaborators.sanitizePersistedHeldTargets = fakes::sanitizeAgainstAllowlist;
        fakes::StderrCapture log;
        HoldCoordinator::create(std::move(collaborators), HoldCoordinatorOptions{false, false});
        log.restore();

        EXPECT_TRUE(becomesRunning(cameraDaemon.pid())) << c.name;
        if (c.resumed) {
            EXPECT_TRUE(becomesRunning(stranger.pid())) << c.name;
            ASSERT_EQ(::kill(stranger.pid(), SIGSTOP), 0);
            ASSERT_TRUE(becomesStopped(stranger.pid()));
        } else {
            EXPECT_EQ(processState(stranger.pid()), 'T') << c.name;
            EXPECT_THAT(log.lines(), Contains(StartsWith("[VelunorHelper] recorded process not resumed: " +
                                                         primaryLabel + " pid=" + std::to_string(stranger.pid()))))
                << c.name;
        }
    }
}

TEST_F(RealSignalTest, AnUnprivilegedProbeStillSeesARootProcessRunning) {
    VELUNOR_REQUIRE_ROOT("needs root");
    const pid_t parent = ::getpid();
    pid_t prober = ::fork();
    if (prober == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(makeSystemProcessSignaling()->open(parent) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(prober, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velunor::testing
