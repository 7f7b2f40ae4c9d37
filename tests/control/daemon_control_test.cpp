// The controller's camera-daemon side over fake launchd answers, fake processes and a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/control/control_fakes.h"
#include "tests/coordinator/coordinator_fakes.h"

namespace velunor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every controller() call builds a fresh controller over the same shared fakes, so state a test
// puts on the fakes is seen by any controller it makes.
class DaemonControlTest : public ::testing::Test {
protected:
    HelperServiceController controller() {
        // No audio seam is given; these tests touch only the daemon side.
        return HelperServiceController(HelperServiceControllerSeams{launchd, processes, clock, nullptr});
    }

    std::shared_ptr<FakeLaunchd> launchd = std::make_shared<FakeLaunchd>();
    std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
};

// MARK: Holding

TEST_F(DaemonControlTest, RecordedLivePIDIsHeldWithoutAskingLaunchd) {
    processes->running = {812};
    auto c = controller();
    // The recorded pid is alive, so it is used as it is: one SIGSTOP, no launchd lookup.
    EXPECT_EQ(c.holdTarget(target(captureLabel, 812), std::nullopt), held(captureLabel, 812));
    // The terminate reuses the same recorded pid under another label and returns it. Across both
    // calls launchd is never asked, as the print and pgrep counts below prove.
    EXPECT_EQ(c.terminateTarget(target(assistantLabel, 812), std::nullopt), 812);
    EXPECT_EQ(launchd->prints, 0);
    EXPECT_EQ(launchd->count("pgrep"), 0);
    EXPECT_THAT(processes->signalled(SIGSTOP), ElementsAre(812));
}

TEST_F(DaemonControlTest, HoldSignalFollowsTheControlMode) {
    processes->running = {40, 41};
    auto c = controller();
    // sigstop mode sends SIGSTOP and sigtermDebug sends SIGTERM; the signal list below shows
    // exactly one signal each, in that order.
    EXPECT_EQ(c.holdTarget(target(captureLabel, 40), std::nullopt).controlMode, ControlMode::sigstop);
    auto debug = c.holdTarget(target(captureLabel, 41, ServiceDomain::system, ControlMode::sigtermDebug), 2.0);
    EXPECT_EQ(debug, held(captureLabel, 41, ServiceDomain::system, ControlMode::sigtermDebug));
    EXPECT_THAT(processes->signals,
                ElementsAre(std::pair<int64_t, int>{40, SIGSTOP}, std::pair<int64_t, int>{41, SIGTERM}));
}

TEST_F(DaemonControlTest, HoldFindsThePIDThroughLaunchdAndDropsThePriority) {
    processes->running = {77};
    launchd->pids["system/" + captureLabel] = 77;
    auto c = controller();
    // The priority of 1 has no place in the held result, and launchd answers at the first lookup,
    // so no retry sleep is taken.
    auto result =
        c.holdTarget(target(captureLabel, std::nullopt, ServiceDomain::system, ControlMode::sigstop, 1), std::nullopt);
    EXPECT_EQ(result, held(captureLabel, 77));
    EXPECT_EQ(clock->sleptSeconds(), 0.0);
}

TEST_F(DaemonControlTest, FailedSignalReportsThisPlatformsNumbers) {
    processes->running = {77};
    processes->failures[77] = EPERM;
    auto c = controller();
    try {
        c.holdTarget(target(captureLabel, 77), std::nullopt);
        FAIL() << "expected a signal failure";
    } catch (const SignalControllerError& error) {
        EXPECT_EQ(error.kind(), SignalControllerError::Kind::signalFailed);
        // Built with to_string so the expected text carries this platform's own values for SIGSTOP
        // and EPERM.
        EXPECT_EQ(std::string(error.what()), "Failed to send signal " + std::to_string(SIGSTOP) + " to " +
                                                 captureLabel + " (errno " + std::to_string(EPERM) + ").");
    }
}

struct RecoveryCase {
    const char* name;
    TargetService target;
    // nullopt means the default recovery time, which the rows show as 1.0 s of polling.
    std::optional<double> timeout;
    double expectedPolling;          // seconds of 0.1 s polling
    std::optional<double> lastWait;  // the last-resort wait's limit, none when not made
    // How many times pgrep must be asked over the whole recovery.
    int expectedPgreps;
};
// Makes gtest print the row name in failure messages instead of the raw bytes of the struct.
void PrintTo(const RecoveryCase& row, std::ostream* out) { *out << row.name; }

class RecoveryTest : public DaemonControlTest, public ::testing::WithParamInterface<RecoveryCase> {};

// Nothing runs and launchd knows no pid, so every lookup fails. For DefaultOneSecond the clock
// must show 4 × 0.03 + 1.0 = 1.12 s, within 0.11, which is one polling step.
TEST_P(RecoveryTest, NoPIDAfterTheRecoveryTime) {
    const auto& param = GetParam();
    auto c = controller();
    try {
        c.holdTarget(param.target, param.timeout);
        FAIL() << "expected noPID";
    } catch (const SignalControllerError& error) {
        EXPECT_EQ(error.kind(), SignalControllerError::Kind::noPID);
        EXPECT_EQ(std::string(error.what()), "No PID found for " + param.target.label + ".");
    }
    // Four retried lookups of 0.03 s each, then polling in 0.1 s steps.
    EXPECT_NEAR(clock->sleptSeconds(), 4 * 0.03 + param.expectedPolling, 0.11);
    // Only the system primary gets the last-resort wait: 0.35 s, or the shorter recovery time when
    // that is less. So timeout 0.2 gives min(0.35, 0.2) = 0.2, while 5.5 still gives 0.35.
    if (param.lastWait) {
        EXPECT_THAT(launchd->waitTimeouts, ElementsAre(*param.lastWait));
        EXPECT_TRUE(launchd->waitAllowedPgrep);
    } else {
        EXPECT_THAT(launchd->waitTimeouts, IsEmpty());
    }
    EXPECT_EQ(launchd->count("pgrep"), param.expectedPgreps);
    // With no pid ever found, no signal may be sent.
    EXPECT_THAT(processes->signals, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RecoveryTest,
    ::testing::Values(RecoveryCase{"DefaultOneSecond", target(captureLabel), std::nullopt, 1.0, std::nullopt, 0},
                      RecoveryCase{"PrimaryAsksPgrepAndWaits", target(primaryLabel), std::nullopt, 1.0, 0.35, 1},
                      RecoveryCase{"ExtendedTimeLengthensOnlyPolling", target(primaryLabel), 5.5, 5.5, 0.35, 1},
                      RecoveryCase{"ShortTimeShortensTheLastWait", target(primaryLabel), 0.2, 0.2, 0.2, 1},
                      RecoveryCase{"GuiPrimaryLabelIsNoPrimary", target(primaryLabel, std::nullopt, ServiceDomain::gui),
                                   std::nullopt, 1.0, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// launchdTarget gives nothing without a console uid, so no print, pgrep or kickstart runs. The
// hold still spends the full 1.12 s recovery before it throws, and the kickstart simply returns
// false.
TEST_F(DaemonControlTest, GuiTargetWithoutConsoleUserNeverReachesTheTools) {
    launchd->consoleUID = std::nullopt;
    auto c = controller();
    const auto gui = target(continuityLabel, std::nullopt, ServiceDomain::gui);
    EXPECT_THROW(c.holdTarget(gui, std::nullopt), SignalControllerError);
    EXPECT_FALSE(c.kickstartTarget(gui));
    EXPECT_EQ(launchd->prints, 0);
    EXPECT_EQ(launchd->count("pgrep"), 0);
    EXPECT_EQ(launchd->count("kickstart"), 0);
    EXPECT_NEAR(clock->sleptSeconds(), 4 * 0.03 + 1.0, 0.11);
}

// With no launchd pid, the primary's pid comes from pgrep. The log is cleared so the second count
// covers only the second call, where launchd's 90 is taken and pgrep is not asked.
TEST_F(DaemonControlTest, PgrepOnlyWhenLaunchdHasNoPIDForAPrimary) {
    processes->running = {90, 91};
    launchd->pgrepPIDs[primaryLabel] = 91;
    auto c = controller();
    EXPECT_EQ(c.resolveCurrentPID(target(primaryLabel), false, 1.0), 91);
    EXPECT_EQ(launchd->count("pgrep"), 1);

    launchd->log.clear();
    launchd->pids["system/" + primaryLabel] = 90;
    EXPECT_EQ(c.resolveCurrentPID(target(primaryLabel), false, 1.0), 90);
    EXPECT_EQ(launchd->count("pgrep"), 0);
}

TEST_F(DaemonControlTest, RecoveryDropsADeadLaunchdAnswerAndAsksAfresh) {
    // launchd keeps naming a dead pid until the cache is bypassed, then the respawned one.
    processes->running = {501};
    // Only 501 is running, so the repeated answer of 500 is a dead pid the controller must reject.
    int lookups = 0;
    launchd->pidAnswer = [&](const std::string&, bool bypass) -> std::optional<int64_t> {
        ++lookups;
        if (lookups <= 6) return 500;  // two plain lookups and four retries
        return bypass ? std::optional<int64_t>(501) : std::optional<int64_t>(500);
    };
    auto c = controller();
    // The hold succeeds only through the bypassing lookup. That lookup is the last one made, and
    // exactly one invalidate precedes it.
    EXPECT_EQ(c.holdTarget(target(captureLabel), std::nullopt), held(captureLabel, 501));
    EXPECT_EQ(launchd->count("invalidate system/" + captureLabel), 1);
    EXPECT_EQ(launchd->log.back(), "print system/" + captureLabel + " bypass");
}

// MARK: Terminating

struct TerminateCase {
    const char* name;
    bool ignoresTerm;
    bool survivesKill;
    // When set, every signal to pid 300 fails with this errno.
    std::optional<int> termErrno;
    std::vector<int> expectedSignals;
    std::optional<std::string> expectedError;  // none: returns the pid
};
void PrintTo(const TerminateCase& row, std::ostream* out) { *out << row.name; }

class TerminateTest : public DaemonControlTest, public ::testing::WithParamInterface<TerminateCase> {};

// In every case pid 300 is found through launchd. Only a successful terminate invalidates the
// cached pid; on an error the cache is left alone. Every exit wait is 0.25 s.
TEST_P(TerminateTest, EndsTheProcessOrSaysWhyNot) {
    const auto& param = GetParam();
    processes->running = {300};
    if (param.ignoresTerm) processes->ignoresTerm.insert(300);
    if (param.survivesKill) processes->survivesKill.insert(300);
    if (param.termErrno) processes->failures[300] = *param.termErrno;
    launchd->pids["system/" + captureLabel] = 300;
    auto c = controller();
    if (param.expectedError) {
        try {
            c.terminateTarget(target(captureLabel), std::nullopt);
            FAIL() << "expected an error";
        } catch (const SignalControllerError& error) {
            EXPECT_EQ(std::string(error.what()), *param.expectedError);
        }
        EXPECT_EQ(launchd->count("invalidate"), 0);
    } else {
        EXPECT_EQ(c.terminateTarget(target(captureLabel), std::nullopt), 300);
        EXPECT_EQ(launchd->count("invalidate system/" + captureLabel), 1);
    }
    std::vector<int> sent;
    for (const auto& [pid, sig] : processes->signals) sent.push_back(sig);
    EXPECT_EQ(sent, param.expectedSignals);
    for (double wait : processes->waits) EXPECT_DOUBLE_EQ(wait, 0.25);
}

// SurvivesSigkill shows that a pid still alive after SIGKILL is reported as ETIMEDOUT.
// SigtermRefused shows that a refused SIGTERM ends the attempt without a SIGKILL.
INSTANTIATE_TEST_SUITE_P(
    Processes, TerminateTest,
    ::testing::Values(TerminateCase{"ObeysSigterm", false, false, std::nullopt, {SIGTERM}, std::nullopt},
                      TerminateCase{"NeedsSigkill", true, false, std::nullopt, {SIGTERM, SIGKILL}, std::nullopt},
                      TerminateCase{"SurvivesSigkill",
                                    true,
                                    true,
                                    std::nullopt,
                                    {SIGTERM, SIGKILL},
                                    "Failed to send signal " + std::to_string(SIGKILL) + " to " + captureLabel +
                                        " (errno " + std::to_string(ETIMEDOUT) + ")."},
                      TerminateCase{"SigtermRefused",
                                    false,
                                    false,
                                    EPERM,
                                    {SIGTERM},
                                    "Failed to send signal " + std::to_string(SIGTERM) + " to " + captureLabel +
                                        " (errno " + std::to_string(EPERM) + ")."}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing runs and launchd knows no pid, so the result is nullopt, with no error and no signal.
TEST_F(DaemonControlTest, TerminatingWhatDoesNotRunIsNoError) {
    auto c = controller();
    EXPECT_EQ(c.terminateTarget(target(captureLabel), std::nullopt), std::nullopt);
    EXPECT_THAT(processes->signals, IsEmpty());
}

// MARK: Kickstart

TEST_F(DaemonControlTest, KickstartDropsTheCachedPIDFirstAndReportsLaunchdsAnswer) {
    // The exact log shows the console uid is asked even for a system target, and the cached pid is
    // dropped before the kickstart, so a later lookup cannot return the old pid.
    auto c = controller();
    EXPECT_TRUE(c.kickstartTarget(target(primaryLabel)));
    EXPECT_THAT(launchd->log,
                ElementsAre("uid", "invalidate system/" + primaryLabel, "kickstart system/" + primaryLabel));
    launchd->kickstartResult = false;
    // The gui target is built from uid 501, and launchd's false comes back unchanged.
    EXPECT_FALSE(c.kickstartTarget(target(continuityLabel, std::nullopt, ServiceDomain::gui)));
    EXPECT_EQ(launchd->log.back(), "kickstart gui/501/" + continuityLabel);
}

// MARK: Refresh and restore

TEST_F(DaemonControlTest, RefreshOfNothingIsNothing) { EXPECT_THAT(controller().refreshHeldTargets({}), IsEmpty()); }

// Pid 10 is not running and launchd knows none, so both entries for the daemon collapse into a
// single entry with no pid.
TEST_F(DaemonControlTest, RefreshKeepsOnePlaceholderForADaemonThatIsNotRunning) {
    auto refreshed = controller().refreshHeldTargets({held(captureLabel, 10), held(captureLabel, std::nullopt)});
    EXPECT_THAT(refreshed, ElementsAre(held(captureLabel, std::nullopt)));
}

TEST_F(DaemonControlTest, RefreshStopsARespawnAndForgetsTheDeadPID) {
    processes->running = {21, 33};
    launchd->pids["system/" + captureLabel] = 21;
    launchd->pids["system/" + primaryLabel] = 33;
    // 33 is alive and is kept. The dead 20 is replaced by launchd's 21, and both get a SIGSTOP, 33
    // first, because neither was in the stopped set.
    auto refreshed = controller().refreshHeldTargets({held(primaryLabel, 33), held(captureLabel, 20)});
    EXPECT_THAT(refreshed, ElementsAre(held(primaryLabel, 33), held(captureLabel, 21)));
    EXPECT_THAT(processes->signalled(SIGSTOP), ElementsAre(33, 21));
}

// Both pids run but neither is stopped. Only the sigstop entry is stopped again, and the result
// equals its input.
TEST_F(DaemonControlTest, RefreshStopsAHeldProcessThatWasResumed) {
    processes->running = {33, 40};
    launchd->pids["system/" + primaryLabel] = 33;
    launchd->pids["system/" + captureLabel] = 40;
    const std::vector<HeldTarget> heldTargets = {
        held(primaryLabel, 33), held(captureLabel, 40, ServiceDomain::system, ControlMode::sigtermDebug)};
    EXPECT_EQ(controller().refreshHeldTargets(heldTargets), heldTargets);
    EXPECT_THAT(processes->stopped, ElementsAre(33));
    // What a SIGTERM did not end is not sent another one every tick.
    EXPECT_THAT(processes->signalled(SIGTERM), IsEmpty());
}

// Pid 5 is alive, so both of its duplicate entries stay. The gui respawn 7 refuses SIGSTOP with
// EPERM, so its entry stays without a pid and is placed first.
TEST_F(DaemonControlTest, RefreshKeepsLiveEntriesAndPutsPlaceholdersFirst) {
    // Two daemons of one label in two domains; the gui one's respawn cannot be stopped.
    processes->running = {5, 7};
    processes->failures[7] = EPERM;
    launchd->pids["gui/501/" + primaryLabel] = 7;
    auto refreshed = controller().refreshHeldTargets(
        {held(primaryLabel, 5), held(primaryLabel, 5), held(primaryLabel, std::nullopt, ServiceDomain::gui)});
    EXPECT_THAT(refreshed, ElementsAre(held(primaryLabel, std::nullopt, ServiceDomain::gui), held(primaryLabel, 5),
                                       held(primaryLabel, 5)));
}

// The periodic check: held processes are watched, and launchd is asked only for a daemon whose
// held process has gone.
TEST_F(DaemonControlTest, RefreshAsksLaunchdOnlyOnceAHeldProcessHasExited) {
    processes->running = {33, 40};
    launchd->pids["system/" + primaryLabel] = 33;
    launchd->pids["system/" + captureLabel] = 40;
    auto c = controller();
    // Holding both stops 33 and 40, and the counters below are measured from that point.
    std::vector<HeldTarget> heldTargets = {c.holdTarget(target(primaryLabel), std::nullopt),
                                           c.holdTarget(target(captureLabel), std::nullopt)};
    const int printsAfterHold = launchd->prints;
    const auto signalsAfterHold = processes->signals.size();

    const int readsAfterHold = processes->stateReads;
    // Each of the three refreshes reads the state of both held pids, 3 × 2 = 6 reads, without
    // asking launchd or sending a signal.
    for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(c.refreshHeldTargets(heldTargets), heldTargets);
    EXPECT_EQ(launchd->prints, printsAfterHold) << "nothing changed: no launchctl run";
    EXPECT_EQ(processes->signals.size(), signalsAfterHold) << "both are still stopped: no signal";
    EXPECT_EQ(processes->stateReads, readsAfterHold + 3 * 2) << "each held process's state is read once a refresh";

    // cameracaptured is killed and launchd starts it again.
    processes->running.erase(40);
    // Pid 40 is taken out of stopped as well, so the fakes match a real exit.
    processes->stopped.erase(40);
    processes->running.insert(41);
    launchd->pids["system/" + captureLabel] = 41;
    // Only the capture daemon's held process has exited, so there is one print, and its respawn 41
    // is stopped.
    heldTargets = c.refreshHeldTargets(heldTargets);
    EXPECT_THAT(heldTargets, ElementsAre(held(primaryLabel, 33), held(captureLabel, 41)));
    EXPECT_EQ(launchd->prints, printsAfterHold + 1) << "asked for the daemon whose process went, only";
    EXPECT_THAT(processes->signalled(SIGSTOP), ElementsAre(33, 40, 41));
}

// A controller that did not stop them (a daemon started anew, reading its state file) resumes a
// recorded pid only while it names the process recorded there.
TEST_F(DaemonControlTest, RestoreResumesEachRecordedPIDOnceAndTheCurrentProcess) {
    processes->running = {11, 12, 13, 14, 15, 16};
    launchd->pids["system/" + captureLabel] = 13;
    // Builds a held entry whose pid and recorded identity can disagree.
    auto recorded = [](int64_t pid, std::optional<ProcessIdentity> identity) {
        HeldTarget target = held(captureLabel, pid);
        target.process = std::move(identity);
        return target;
    };
    const std::string program = FakeProcesses::fakeProgram;
    // stderr is captured until restore(), so the controller's log lines can be compared.
    fakes::StderrCapture log;
    // 11 appears twice but is resumed once. 99 is not running and is skipped without a log line.
    // 14 was recorded with tick 13, not its own 14. 15 names another program. 16 has no identity.
    // Launchd's current pid 13 is resumed too, giving SIGCONT 11, 12, 13.
    controller().restoreHeldTargets({heldProcess(captureLabel, 11), heldProcess(captureLabel, 11),
                                     heldProcess(captureLabel, 12), heldProcess(captureLabel, 99),
                                     recorded(14, ProcessIdentity{13, program}),
                                     recorded(15, ProcessIdentity{15, "/usr/bin/other"}), recorded(16, std::nullopt)});
    log.restore();
    EXPECT_THAT(processes->signalled(SIGCONT), ElementsAre(11, 12, 13));
    const std::string prefix = "[VelunorHelper] recorded process not resumed: " + captureLabel;
    EXPECT_THAT(log.lines(), ElementsAre(prefix + " pid=14 is no longer the process that was held",
                                         prefix + " pid=15 is no longer the process that was held",
                                         prefix + " pid=16 was recorded without its identity"));
}

TEST_F(DaemonControlTest, RestoreOfAPlaceholderResumesTheCurrentProcess) {
    processes->running = {13};
    launchd->pids["system/" + captureLabel] = 13;
    // The entry without a pid resumes launchd's current pid 13, and the recorded 13 is resumed as
    // well, so 13 gets SIGCONT twice.
    controller().restoreHeldTargets({held(captureLabel, std::nullopt), heldProcess(captureLabel, 13)});
    EXPECT_THAT(processes->signalled(SIGCONT), ElementsAre(13, 13));
}

TEST_F(DaemonControlTest, GroupsKeepInputOrderPerDaemon) {
    // Keys are "domain:label", and each group keeps the order of the input; the gui entry forms
    // its own group.
    auto groups = HelperServiceController::groupHeldTargets(
        {held(captureLabel, 2), held(captureLabel, 1, ServiceDomain::gui), held(captureLabel, 3)});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_THAT(groups["system:" + captureLabel], ElementsAre(held(captureLabel, 2), held(captureLabel, 3)));
    EXPECT_THAT(groups["gui:" + captureLabel], ElementsAre(held(captureLabel, 1, ServiceDomain::gui)));
}

// MARK: launchd through the inspector

class CannedRunner final : public ProcessRunner {
public:
    // Records each run as one command line ending in the timeout's first three characters; 2.0
    // prints as "2.000000", so it records "(2.0)".
    ProcessRunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                         double timeout) const override {
        runs.push_back(executable);
        for (const auto& argument : arguments) runs.back() += " " + argument;
        runs.back() += " (" + std::to_string(timeout).substr(0, 3) + ")";
        return answer;
    }
    // Mutable because run is const in the interface.
    mutable std::vector<std::string> runs;
    ProcessRunResult answer;
};

TEST(InspectorLaunchdControlTest, KickstartRunsLaunchctlAndAcceptsOnlyAnExitZeroInTime) {
    CannedRunner runner;
    // A real monotonic clock, not the fake one, since nothing here sleeps on a scripted clock.
    LaunchctlInspectorCache cache(platform::systemMonotonicClock());
    LaunchctlInspector inspector(runner, platform::systemMonotonicClock(),
                                 platform::ProcessToolPaths{"/x/launchctl", "/usr/bin/pgrep", "", ""}, cache);
    auto launchd = makeLaunchdControl(inspector, runner, "/x/launchctl");

    struct Case {
        int32_t status;
        bool timedOut;
        bool expected;
    };
    // Only exit status 0 without a timeout counts as success; status 0 after a timeout is still
    // false.
    for (const Case& c : {Case{0, false, true}, Case{1, false, false}, Case{-1, true, false}, Case{0, true, false}}) {
        runner.answer = ProcessRunResult{c.status, "", "", c.timedOut};
        EXPECT_EQ(launchd->kickstart("system/" + primaryLabel), c.expected) << c.status << " " << c.timedOut;
    }
    // launchctl is run from the configured path, with a 2.0 s limit.
    EXPECT_EQ(runner.runs.front(), "/x/launchctl kickstart system/" + primaryLabel + " (2.0)");
    EXPECT_EQ(launchd->launchdTarget(captureLabel, ServiceDomain::gui, 501), "gui/501/" + captureLabel);
    // The real target builder, like the fake, has no gui target without a uid.
    EXPECT_EQ(launchd->launchdTarget(captureLabel, ServiceDomain::gui, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velunor::testing
