// Hold requests through the coordinator over simulated camera daemons: target resolution, both
// strategies, leases and the save-failure rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "helper/camera_hold.h"
#include "tests/hold/hold_fakes.h"

namespace velunor::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a simulated daemon with only its label and pid set, leaving every other field at the
// struct's default. Scenarios then change holdErrno, terminateErrno, respawnAfterRefreshes or
// startsOnKickstart on the returned copy. A nullopt pid stands for a daemon that is known but not
// running.
SimulatedDaemon daemon(const std::string& label, std::optional<int64_t> pid) {
    SimulatedDaemon simulated;
    simulated.label = label;
    simulated.pid = pid;
    return simulated;
}

// The built-in camera's chain with every daemon running.
std::vector<SimulatedDaemon> runningChain() {
    // Scenarios reach into this chain by index: 0 is the primary, 1 the second primary (no pid
    // here), 2 the capture daemon and 3 the assistant. Reordering the list would silently move
    // their tweaks onto other daemons.
    return {daemon(primaryLabel, 100), daemon(secondPrimaryLabel, std::nullopt), daemon(captureLabel, 200),
            daemon(assistantLabel, 300)};
}

// Rebuilds the exact text of a failed signal so that messages and log lines can be compared whole.
// For example, label L with SIGSTOP and EPERM gives "Failed to send signal " plus SIGSTOP's
// number, " to L (errno ", EPERM's number and ")."
std::string signalText(const std::string& label, int sig, int error) {
    return "Failed to send signal " + std::to_string(sig) + " to " + label + " (errno " + std::to_string(error) + ").";
}

// One row of the parameterised hold test. daemons is a factory, so each run starts from a fresh
// chain. success and message are the expected answer, held is the expected list of held targets,
// and check runs any extra assertions.
struct HoldScenario {
    const char* name;
    std::function<std::vector<SimulatedDaemon>()> daemons;
    HoldRequest request;
    bool success;
    std::string message;
    // label and pid presence of every recorded held target, in order
    std::vector<std::pair<std::string, bool>> held;
    // May be empty. When set, it receives the simulator as the hold left it and the stderr lines
    // captured during the hold.
    std::function<void(SimulatedDaemons&, const std::vector<std::string>& log)> check;
};

// Lets gtest name a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const HoldScenario& row, std::ostream* out) { *out << row.name; }

class HoldScenarioTest : public ::testing::TestWithParam<HoldScenario> {};

// Runs one hold on a fresh harness whose service-state source reads the same simulator. What the
// coordinator sees of the services therefore follows the simulated daemons as they are stopped,
// ended or respawned.
TEST_P(HoldScenarioTest, AnswersAndRecords) {
    const auto& param = GetParam();
    auto sim = std::make_shared<SimulatedDaemons>(param.daemons());
    HoldHarness harness(sim, [sim] { return sim->serviceStates(); });

    // Capture covers the hold call only. It is restored before the assertions so gtest's own
    // output is not swallowed, and its lines stay readable afterwards for check.
    fakes::StderrCapture capture;
    const OperationResult result = harness.coordinator->hold(param.request);
    capture.restore();

    EXPECT_EQ(result.success, param.success);
    EXPECT_EQ(result.message, param.message);
    // Every answer, failed or not, must carry a hold state; asserting here keeps the dereference
    // below from running on an empty one.
    ASSERT_TRUE(result.holdState);
    const HoldState& state = *result.holdState;
    // Only the label and whether a pid was recorded are compared, because the pids of respawned
    // daemons are chosen by the simulator.
    std::vector<std::pair<std::string, bool>> held;
    for (const auto& entry : state.heldTargets) held.emplace_back(entry.label, entry.pid.has_value());
    EXPECT_EQ(held, param.held);
    if (param.success) {
        EXPECT_EQ(state.mode, "holding");
        EXPECT_TRUE(state.leaseID);
        EXPECT_EQ(state.sourceCameraID, param.request.cameraID);
        // A successful hold clears any earlier restore reason.
        EXPECT_EQ(state.lastRestoreReason, std::nullopt);
        // Everything recorded with a pid is stopped.
        for (const auto& entry : state.heldTargets) {
            // Entries recorded without a pid, such as the second primary in
            // OneOfTwoPrimariesIsEnough, have no process that could be stopped, so they are
            // skipped.
            if (entry.pid) {
                EXPECT_TRUE(sim->stopped.contains(*entry.pid)) << entry.label;
            }
        }
    } else {
        // Starting from idle, a failed hold must return to idle with reason hold_failed and must
        // have rolled back every stop it made.
        EXPECT_EQ(state.mode, "idle");
        EXPECT_EQ(state.lastRestoreReason, "hold_failed");
        EXPECT_THAT(sim->stopped, IsEmpty()) << "a failed hold leaves nothing stopped";
    }
    // The returned state and the coordinator's current state must be identical.
    EXPECT_EQ(harness.coordinator->currentState(), state);
    if (param.check) param.check(*sim, capture.lines());
}

// Builds a request for an external USB camera with the given targets. It is used to test target
// resolution, and with an empty list as a hold that is sure to fail.
HoldRequest externalRequest(std::vector<TargetService> targets) {
    HoldRequest request;
    request.cameraID = "usb-1";
    request.kind = CameraKind::externalUSB;
    request.targets = std::move(targets);
    return request;
}

// The lambda at the end turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Strategies, HoldScenarioTest,
    ::testing::Values(
        HoldScenario{"NoTargets",
                     runningChain,
                     externalRequest({target("com.apple.cmio.VDCAssistant", 5, ServiceDomain::gui),
                                      target("com.example.recorder", 6)}),
                     false,
                     "No daemon targets were resolved.",
                     {},
                     [](SimulatedDaemons& sim, const std::vector<std::string>& log) {
                         // Neither requested label resolves for an external camera, so the
                         // coordinator answers before touching any daemon and no call reaches the
                         // simulator.
                         EXPECT_THAT(sim.calls, IsEmpty());
                         EXPECT_THAT(log, Contains("[VelunorHelper] hold request had no resolved targets"));
                     }},
        HoldScenario{"PrimaryUnresolved",
                     [] { return std::vector<SimulatedDaemon>{daemon(captureLabel, 200)}; },
                     builtInRequest(true, {target(captureLabel)}),
                     false,
                     "Primary camera daemon could not be resolved.",
                     {},
                     [](SimulatedDaemons& sim, const auto&) { EXPECT_THAT(sim.calls, IsEmpty()); }},
        HoldScenario{"FirstTargetFailsAndTheSecondHolds",
                     [] {
                         // The primary refuses SIGSTOP with EPERM. Under the ordinary strategy
                         // that failure is logged and the hold moves on to the capture daemon at
                         // pid 200, and one held target is enough to succeed.
                         auto chain = runningChain();
                         chain[0].holdErrno = EPERM;
                         return chain;
                     },
                     builtInRequest(false),
                     true,
                     "Camera daemon hold engaged.",
                     {{captureLabel, true}},
                     [](SimulatedDaemons& sim, const std::vector<std::string>& log) {
                         // No daemon is called after the capture daemon has been held.
                         EXPECT_THAT(sim.calls, ElementsAre("hold " + primaryLabel, "hold " + captureLabel));
                         EXPECT_THAT(log, Contains("[VelunorHelper] hold attempt failed for " + primaryLabel + ": " +
                                                   signalText(primaryLabel, SIGSTOP, EPERM)));
                         EXPECT_THAT(log, Contains("[VelunorHelper] hold engaged for " + captureLabel + " pid=200"));
                     }},
        HoldScenario{"AllWithoutPID",
                     [] {
                         // Every daemon is known but none runs. All four hold attempts are made,
                         // and the message names the assistant, the last one in the chain.
                         return std::vector<SimulatedDaemon>{
                             daemon(primaryLabel, std::nullopt), daemon(secondPrimaryLabel, std::nullopt),
                             daemon(captureLabel, std::nullopt), daemon(assistantLabel, std::nullopt)};
                     },
                     builtInRequest(false),
                     false,
                     "No daemon PID available for " + assistantLabel + ".",
                     {},
                     [](SimulatedDaemons& sim, const auto&) { EXPECT_EQ(sim.count("hold"), 4); }},
        HoldScenario{"SignalFailureOnAPrimaryIsNotRetried",
                     [] {
                         // Under teardown the same EPERM on the primary fails the whole hold. The
                         // primary is tried once, nothing is kickstarted, and restore is still
                         // called to undo any other stops.
                         auto chain = runningChain();
                         chain[0].holdErrno = EPERM;
                         return chain;
                     },
                     builtInRequest(true),
                     false,
                     "Signal delivery failed while protecting " + primaryLabel + ".",
                     {},
                     [](SimulatedDaemons& sim, const auto&) {
                         EXPECT_EQ(sim.count("kickstart"), 0);
                         EXPECT_EQ(sim.count("hold " + primaryLabel), 1);
                         ASSERT_FALSE(sim.restoreCalls.empty());
                     }},
        HoldScenario{"TeardownWithNothingRunning",
                     [] {
                         // Nothing is running, so nothing is terminated and no hold is attempted.
                         // Unlike the cold-start row below, where the capture daemon was running,
                         // the absent primary is not kickstarted here.
                         return std::vector<SimulatedDaemon>{daemon(primaryLabel, std::nullopt),
                                                             daemon(captureLabel, std::nullopt)};
                     },
                     builtInRequest(true),
                     false,
                     "No active camera daemon could be restarted.",
                     {},
                     [](SimulatedDaemons& sim, const auto&) {
                         EXPECT_EQ(sim.count("kickstart"), 0);
                         EXPECT_EQ(sim.count("hold"), 0);
                     }},
        HoldScenario{"TeardownRestopsEveryRespawn",
                     runningChain,
                     builtInRequest(true),
                     true,
                     "Camera daemon hold engaged.",
                     {{primaryLabel, true}, {captureLabel, true}, {assistantLabel, true}},
                     [](SimulatedDaemons& sim, const std::vector<std::string>& log) {
                         // With capture active, each of the three chain daemons that has a pid is
                         // terminated. The held targets are the respawned processes, not those
                         // from before.
                         EXPECT_EQ(sim.count("terminate"), 3);
                         EXPECT_EQ(sim.count("kickstart"), 0);
                         EXPECT_THAT(log, Contains("[VelunorHelper] active built-in request using restart hold to "
                                                   "terminate active sessions"));
                         EXPECT_THAT(log,
                                     Contains("[VelunorHelper] teardown engaged for " + primaryLabel + " pid=100"));
                         // The ended processes never appear; the fresh ones do.
                         EXPECT_THAT(sim.stopped, Not(Contains(100)));
                     }},
        HoldScenario{
            "ColdStartKickstartsAPrimaryThatWasNotRunning",
            [] {
                // The primary is not running but the capture daemon is. The capture daemon is torn
                // down, the primary is kickstarted exactly once, and both end up held.
                return std::vector<SimulatedDaemon>{daemon(primaryLabel, std::nullopt), daemon(captureLabel, 200)};
            },
            builtInRequest(true),
            true,
            "Camera daemon hold engaged.",
            // The torn-down daemons come first, then the primaries that were not running.
            {{captureLabel, true}, {primaryLabel, true}},
            [](SimulatedDaemons& sim, const std::vector<std::string>& log) {
                // Exactly one kickstart of the primary: the cold start must not repeat it.
                EXPECT_EQ(sim.count("kickstart " + primaryLabel), 1);
                EXPECT_THAT(log, Contains("[VelunorHelper] primary " + primaryLabel +
                                          " not running; kickstarted for cold-start hold"));
            }},
        HoldScenario{"ColdStartRefusedWhenThePrimaryCouldNotBeEnded",
                     [] {
                         // The primary refuses SIGTERM. The hold fails with that signal's text as
                         // its message and neither kickstarts nor holds anything.
                         auto chain = runningChain();
                         chain[0].terminateErrno = EPERM;
                         return chain;
                     },
                     builtInRequest(true),
                     false,
                     signalText(primaryLabel, SIGTERM, EPERM),
                     {},
                     [](SimulatedDaemons& sim, const auto&) {
                         EXPECT_EQ(sim.count("kickstart"), 0);
                         EXPECT_EQ(sim.count("hold"), 0);
                     }},
        HoldScenario{"MissingPrimaryIsKickstartedAndRetried",
                     [] {
                         // A value of -1 keeps the primary from respawning after its teardown. The
                         // coordinator kickstarts it and retries the hold, so the primary comes
                         // last in the held list.
                         auto chain = runningChain();
                         chain[0].respawnAfterRefreshes = -1;
                         return chain;
                     },
                     builtInRequest(true),
                     true,
                     "Camera daemon hold engaged.",
                     {{captureLabel, true}, {assistantLabel, true}, {primaryLabel, true}},
                     [](SimulatedDaemons& sim, const std::vector<std::string>& log) {
                         EXPECT_EQ(sim.count("kickstart " + primaryLabel), 1);
                         // The retry's hold is given the extended 5.5 s timeout rather than the
                         // default.
                         EXPECT_THAT(sim.holdTimeouts, Contains(std::optional<double>(5.5)));
                         EXPECT_THAT(log, Contains("[VelunorHelper] primary " + primaryLabel +
                                                   " missing after teardown rehold; kickstarting with extended wait"));
                         // The kickstarted primary's pid is whatever the simulator assigned, so it
                         // is read back through pidOf instead of being written out.
                         EXPECT_THAT(log, Contains("[VelunorHelper] hold engaged for " + primaryLabel +
                                                   " pid=" + std::to_string(*sim.pidOf(primaryLabel)) +
                                                   " after kickstart retry"));
                     }},
        HoldScenario{"OneOfTwoPrimariesIsEnough",
                     [] {
                         // The second primary runs at 101 but neither respawns after teardown nor
                         // starts on kickstart. Its retry fails and it is recorded without a pid,
                         // yet the hold succeeds because the first primary was held.
                         auto chain = runningChain();
                         chain[1].pid = 101;
                         chain[1].respawnAfterRefreshes = -1;
                         chain[1].startsOnKickstart = false;
                         return chain;
                     },
                     builtInRequest(true),
                     true,
                     "Camera daemon hold engaged.",
                     {{primaryLabel, true}, {secondPrimaryLabel, false}, {captureLabel, true}, {assistantLabel, true}},
                     [](SimulatedDaemons& sim, const std::vector<std::string>& log) {
                         EXPECT_THAT(log,
                                     Contains("[VelunorHelper] primary " + secondPrimaryLabel +
                                              " kickstart retry failed: No PID found for " + secondPrimaryLabel + "."));
                         // Only the second primary is kickstarted; the first respawned without
                         // one.
                         EXPECT_EQ(sim.count("kickstart"), 1);
                     }},
        HoldScenario{"LateRespawnIsStoppedWhileWaiting",
                     [] {
                         // The assistant reappears only after two refreshes. The wait keeps
                         // refreshing until it shows up and then stops it, so exactly two
                         // refreshes are counted.
                         auto chain = runningChain();
                         chain[3].respawnAfterRefreshes = 2;
                         return chain;
                     },
                     builtInRequest(true),
                     true,
                     "Camera daemon hold engaged.",
                     {{primaryLabel, true}, {captureLabel, true}, {assistantLabel, true}},
                     [](SimulatedDaemons& sim, const auto&) { EXPECT_EQ(sim.count("refresh"), 2); }},
        HoldScenario{"NoPrimaryHeldFailsWithTheMissingPID",
                     [] {
                         // The only running primary never returns and cannot be kickstarted, so no
                         // primary is held and the hold fails naming its missing pid.
                         auto chain = runningChain();
                         chain[0].respawnAfterRefreshes = -1;
                         chain[0].startsOnKickstart = false;
                         return chain;
                     },
                     builtInRequest(true),
                     false,
                     "No daemon PID available for " + primaryLabel + ".",
                     {},
                     [](SimulatedDaemons& sim, const auto&) {
                         // The rollback's first restore call covers three targets, the ones
                         // stopped before the primary was found missing.
                         ASSERT_FALSE(sim.restoreCalls.empty());
                         EXPECT_EQ(sim.restoreCalls.front().size(), 3u);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: Respawn waits on the injected clock

TEST(CameraHoldWaitTest, RespawnWaitRefreshesThreeTimesAtMost) {
    // The capture daemon never comes back after teardown, so each respawn wait runs to its cap.
    // The hold still succeeds.
    auto chain = runningChain();
    chain[2].respawnAfterRefreshes = -1;  // cameracaptured never comes back
    auto sim = std::make_shared<SimulatedDaemons>(chain);
    HoldHarness harness(sim, [sim] { return sim->serviceStates(); });
    fakes::StderrCapture quiet;
    auto result = harness.coordinator->hold(builtInRequest(true));
    EXPECT_TRUE(result.success);
    // Two waits (after the hold phase and at the end), three refreshes each, 0.08 s apart.
    EXPECT_EQ(sim->count("refresh"), 6);
    // Six refreshes with 0.08 s between them give 0.48 s on the injected clock. The tolerance only
    // absorbs floating-point rounding, so any change to the pause or the cap shows up here.
    EXPECT_NEAR(harness.waitClock->sleptSeconds(), 6 * 0.08, 1e-9);
}

// MARK: Bounded work

// Primary labels as a client may make them up: each matches the pattern, none is known to launchd.
std::vector<TargetService> madeUpPrimaries(int count) {
    // Builds count labels that differ only in an inserted number: 900, 901 and so on.
    std::vector<TargetService> targets;
    for (int i = 0; i < count; ++i) targets.push_back(target("com.apple.appleh" + std::to_string(900 + i) + "camerad"));
    return targets;
}

// Thirty made-up primaries are added to the built-in request. None may reach any simulator call,
// the drop must be logged with its count, and less than a second of waiting may pass, so unknown
// labels cost no wait each.
TEST(CameraHoldBoundsTest, LabelsLaunchdDoesNotKnowAreDroppedBeforeAnyWait) {
    auto sim = std::make_shared<SimulatedDaemons>(runningChain());
    HoldHarness harness(sim, [sim] { return sim->serviceStates(); });
    // Gives the simulator the harness's wait clock, the same clock whose total is bounded at the
    // end of this test.
    sim->clock = harness.waitClock;
    fakes::StderrCapture capture;
    const auto result = harness.coordinator->hold(builtInRequest(true, madeUpPrimaries(30)));
    capture.restore();

    EXPECT_TRUE(result.success) << result.message;
    // "appleh9" is the part that every made-up label shares.
    for (const auto& call : sim->calls) EXPECT_EQ(call.find("appleh9"), std::string::npos) << call;
    EXPECT_THAT(capture.lines(),
                Contains("[VelunorHelper] hold request dropped targets launchd does not know count=30"));
    EXPECT_LT(harness.waitClock->sleptSeconds(), 1.0);
}

// Six allowlisted daemons are all running. With capture active, each daemon that is worked on is
// terminated, so four terminates show the cap, and the log must report the two that were dropped.
TEST(CameraHoldBoundsTest, AtMostFourDaemonsAreWorkedOn) {
    // Every daemon of the allowlist is known to launchd and running.
    std::vector<SimulatedDaemon> everything = runningChain();
    // Gives the second primary a pid so that all six daemons run.
    everything[1].pid = 101;
    int64_t pid = 400;
    // The two extra daemons get pids 400 and 401.
    for (const char* label : {"com.apple.cmio.videodriverkithostextension", "com.apple.cmio.VDCAssistant"}) {
        everything.push_back(daemon(label, pid++));
    }
    std::vector<TargetService> requested;
    for (const auto& simulated : everything) requested.push_back(target(simulated.label));
    auto sim = std::make_shared<SimulatedDaemons>(everything);
    HoldHarness harness(sim, [sim] { return sim->serviceStates(); });
    fakes::StderrCapture capture;
    const auto result = harness.coordinator->hold(builtInRequest(true, requested));
    capture.restore();

    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(sim->count("terminate"), 4);
    EXPECT_THAT(capture.lines(), Contains("[VelunorHelper] hold request limited to 4 targets dropped=2"));
}

// Every step would wait its full time here. The total on the injected clock must stay within
// CameraHold::waitBudget, plus an epsilon for rounding, instead of adding up to the roughly 11 s
// described below.
TEST(CameraHoldBoundsTest, WaitsForProcessesComeOutOfOneBudget) {
    // Known to launchd but not running, and a primary that never comes back once ended: every step
    // would wait its full time.
    auto chain = std::vector<SimulatedDaemon>{daemon(primaryLabel, 100), daemon(secondPrimaryLabel, std::nullopt),
                                              daemon(captureLabel, std::nullopt), daemon(assistantLabel, std::nullopt)};
    chain[0].respawnAfterRefreshes = -1;
    chain[0].startsOnKickstart = false;
    auto sim = std::make_shared<SimulatedDaemons>(chain);
    HoldHarness harness(sim, [sim] { return sim->serviceStates(); });
    sim->clock = harness.waitClock;
    std::vector<TargetService> requested;
    for (const auto& simulated : chain) requested.push_back(target(simulated.label));
    fakes::StderrCapture quiet;
    const auto result = harness.coordinator->hold(builtInRequest(true, requested));
    quiet.restore();

    // The primary is never held, so the hold still fails; the budget bounds time, not the outcome.
    EXPECT_FALSE(result.success);
    // Unbounded: 3 x 1.0 s of teardown recovery, 2 x 1.0 s in the hold phase, 5.5 s for the retry
    // and the respawn waits, about 11 s.
    EXPECT_LE(harness.waitClock->sleptSeconds(), CameraHold::waitBudget + 1e-9);
    EXPECT_EQ(sim->count("kickstart " + primaryLabel), 1) << "the retry still ran, with what was left";
}

// MARK: Leases and replacement

class HoldLeaseTest : public ::testing::Test {
protected:
    // sim is declared before harness, so it is built first; harness's initialiser reads it. The
    // init-capture copies the shared_ptr, so the state source does not reach the simulator through
    // this.
    std::shared_ptr<SimulatedDaemons> sim = std::make_shared<SimulatedDaemons>(runningChain());
    HoldHarness harness{sim, [sim = sim] { return sim->serviceStates(); }};
    // Silences stderr for the whole of each lease test.
    fakes::StderrCapture quiet;
};

// The second hold must first restore exactly the first hold's targets, then hold the same targets
// again under a new lease id.
TEST_F(HoldLeaseTest, HoldWhileHoldingRestoresTheOldHoldFirstAndTakesANewLease) {
    auto first = harness.coordinator->hold(builtInRequest(false));
    ASSERT_TRUE(first.success);
    auto second = harness.coordinator->hold(builtInRequest(false));
    ASSERT_TRUE(second.success);
    ASSERT_FALSE(sim->restoreCalls.empty());
    EXPECT_EQ(sim->restoreCalls.front(), first.holdState->heldTargets);
    EXPECT_NE(second.holdState->leaseID, first.holdState->leaseID);
    EXPECT_EQ(second.holdState->heldTargets, first.holdState->heldTargets);
}

// A hold taken while mic_muted keeps the mute's lease id and start time. It sets the heartbeat to
// now, keeps micMuted, clears the restore reason, restores nothing, and saves the resulting state.
TEST_F(HoldLeaseTest, HoldWhileMutedKeepsTheMutesLeaseAndStart) {
    HoldState muted;
    muted.mode = "mic_muted";
    muted.leaseID = "5F0E2C1A-7A55-4C39-9B0B-52C2D0A9E111";
    // The mute started five minutes back, so a start time that was kept is distinguishable from
    // one reset to now.
    muted.startedAt = harness.clock->wall - std::chrono::minutes(5);
    muted.lastHeartbeatAt = muted.startedAt;
    muted.lastRestoreReason = "user_release";
    muted.micMuted = true;
    // Puts the coordinator straight into the muted state without going through a mute.
    HoldCoordinatorTestAccess::setState(*harness.coordinator, muted);

    auto result = harness.coordinator->hold(builtInRequest(false));
    ASSERT_TRUE(result.success);
    EXPECT_THAT(sim->restoreCalls, IsEmpty());
    const HoldState& state = *result.holdState;
    EXPECT_EQ(state.mode, "holding");
    EXPECT_EQ(state.leaseID, muted.leaseID);
    EXPECT_EQ(state.startedAt, muted.startedAt);
    EXPECT_EQ(state.lastHeartbeatAt, harness.clock->wall);
    EXPECT_TRUE(state.micMuted);
    EXPECT_EQ(state.lastRestoreReason, std::nullopt);
    // What was saved must be exactly the state that was returned.
    EXPECT_EQ(harness.persistence->load(), state);
}

// An external request with no targets always fails, as the NoTargets row shows. From mic_muted the
// failure keeps the mode and lease and only sets the reason.
TEST_F(HoldLeaseTest, FailedHoldWhileMutedStaysMuted) {
    HoldState muted;
    muted.mode = "mic_muted";
    muted.leaseID = "5F0E2C1A-7A55-4C39-9B0B-52C2D0A9E111";
    muted.startedAt = harness.clock->wall;
    muted.lastHeartbeatAt = harness.clock->wall;
    muted.micMuted = true;
    HoldCoordinatorTestAccess::setState(*harness.coordinator, muted);
    auto result = harness.coordinator->hold(externalRequest({}));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.holdState->mode, "mic_muted");
    EXPECT_EQ(result.holdState->leaseID, muted.leaseID);
    EXPECT_EQ(result.holdState->lastRestoreReason, "hold_failed");
}

// MARK: Save failure

struct SaveFailureCase {
    const char* name;
    // Picks the strategy: teardown when true, ordinary when false.
    bool captureActive;
    // The record of what the hold is about to stop fails (nothing may be stopped then), or only the
    // save of what it stopped.
    bool recordFails;
};

void PrintTo(const SaveFailureCase& row, std::ostream* out) { *out << row.name; }

class HoldSaveFailureTest : public ::testing::TestWithParam<SaveFailureCase> {};

// Whichever save fails, the hold must report failure, return the idle state and leave nothing
// stopped. The assistant's late return makes the hold reach its final wait before saving.
TEST_P(HoldSaveFailureTest, PutsThePreviousStateBackAndResumesEverythingItStopped) {
    auto chain = runningChain();
    chain[3].respawnAfterRefreshes = 4;  // comes back only during the last wait
    auto sim = std::make_shared<SimulatedDaemons>(chain);
    HoldHarness harness(sim, [sim] { return sim->serviceStates(); });
    if (GetParam().recordFails) {
        harness.persistence->failSaves = true;
    } else {
        harness.persistence->failOnlyAttempt = 2;  // the record succeeds, the final save fails
    }
    fakes::StderrCapture capture;
    auto result = harness.coordinator->hold(builtInRequest(GetParam().captureActive));
    capture.restore();

    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Camera daemon hold could not be saved safely.");
    EXPECT_EQ(*result.holdState, HoldState::idle());
    EXPECT_THAT(sim->stopped, IsEmpty());
    // A failed record must stop the hold before any daemon is called. When only the last save
    // fails, holds did happen, and the saved content must be the encoded idle state again.
    if (GetParam().recordFails) {
        EXPECT_THAT(sim->calls, IsEmpty()) << "no daemon is touched before the record is saved";
    } else {
        EXPECT_GT(sim->count("hold"), 0);
        // The record of the hold is replaced by the state that is in force again.
        EXPECT_EQ(harness.persistence->content, makeProtocolEncoder().encode(HoldState::idle()));
    }
    // Both kinds of failure are logged with the persistence's error text.
    EXPECT_THAT(capture.lines(), Contains("[VelunorHelper] state persistence failed: disk full"));
}

// Four rows: two strategies, and for each, either the record save fails or only the final save
// does.
INSTANTIATE_TEST_SUITE_P(Strategies, HoldSaveFailureTest,
                         ::testing::Values(SaveFailureCase{"Ordinary", false, false},
                                           SaveFailureCase{"Teardown", true, false},
                                           SaveFailureCase{"OrdinaryRecord", false, true},
                                           SaveFailureCase{"TeardownRecord", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// MARK: A hold cut short

// What a daemon killed at some moment of a hold leaves behind: its state file, and the camera
// daemons as they are then.
struct KillPoint {
    // The name of the call just made, or "save" for a save of the state file.
    std::string after;  // the last call that was made
    // The state file's content at that moment.
    std::optional<std::string> file;
    // A copy of the whole simulator, so later calls do not change what this point saw.
    SimulatedDaemons daemons;
};

// The state file in memory; every save is a moment to be killed after.
class FileWithKillPoints final : public fakes::MemoryPersistence {
public:
    // Stores first and then runs the hook, so a point taken in the hook sees the newly saved
    // content.
    void save(const HoldState& state) override {
        MemoryPersistence::save(state);
        if (afterSave) afterSave();
    }
    // Set by DaemonsWithKillPoints' constructor.
    std::function<void()> afterSave;
};

// Camera daemons whose every call is a moment to be killed after (a signal is sent when its call
// is made, so a kill right after it finds the signal delivered).
class DaemonsWithKillPoints final : public HelperControlling {
public:
    // Also hooks the file's saves, so points from calls and from saves land in one list in the
    // order they happen.
    DaemonsWithKillPoints(std::shared_ptr<SimulatedDaemons> daemons, std::shared_ptr<FileWithKillPoints> file)
        : daemons_(std::move(daemons)), file_(std::move(file)) {
        file_->afterSave = [this] { takePoint("save"); };
    }

    // Each override forwards to the simulator and then records a point, so a signal a call sent is
    // already delivered in that point.
    HeldTarget holdTarget(const TargetService& target, std::optional<double> timeout) override {
        return around("hold " + target.label, [&] { return daemons_->holdTarget(target, timeout); });
    }
    std::optional<int64_t> terminateTarget(const TargetService& target, std::optional<double> timeout) override {
        return around("terminate " + target.label, [&] { return daemons_->terminateTarget(target, timeout); });
    }
    std::vector<HeldTarget> refreshHeldTargets(const std::vector<HeldTarget>& targets) override {
        return around("refresh", [&] { return daemons_->refreshHeldTargets(targets); });
    }
    // restore returns nothing, so the lambda returns 0 to give around a value to carry.
    void restoreHeldTargets(const std::vector<HeldTarget>& targets) override {
        around("restore", [&] {
            daemons_->restoreHeldTargets(targets);
            return 0;
        });
    }
    bool kickstartTarget(const TargetService& target) override {
        return around("kickstart " + target.label, [&] { return daemons_->kickstartTarget(target); });
    }

    // Every kill point of the run, in call order.
    std::vector<KillPoint> points;

private:
    // Records the point after the call whether it returned or threw. An exception is rethrown, so
    // the coordinator sees the same failure it would without the wrapper.
    template <typename Call>
    auto around(const std::string& name, Call call) -> decltype(call()) {
        try {
            auto result = call();
            takePoint(name);
            return result;
        } catch (...) {
            takePoint(name);
            throw;
        }
    }
    // Copies the file content and the simulator by value at this moment.
    void takePoint(const std::string& name) { points.push_back({name, file_->content, *daemons_}); }

    std::shared_ptr<SimulatedDaemons> daemons_;
    std::shared_ptr<FileWithKillPoints> file_;
};

struct InterruptedHoldCase {
    const char* name;
    std::function<std::vector<SimulatedDaemon>()> daemons;
    bool captureActive;
};

void PrintTo(const InterruptedHoldCase& row, std::ostream* out) { *out << row.name; }

class InterruptedHoldTest : public ::testing::TestWithParam<InterruptedHoldCase> {};

// Killed after any call of a hold, the daemon restarts from its state file, and its start-up
// restore resumes every camera daemon that the hold had stopped, with nothing detected to help.
TEST_P(InterruptedHoldTest, ADaemonKilledAtAnyPointRestartsFromItsRecord) {
    auto sim = std::make_shared<SimulatedDaemons>(GetParam().daemons());
    auto file = std::make_shared<FileWithKillPoints>();
    auto daemons = std::make_shared<DaemonsWithKillPoints>(sim, file);
    HoldHarness harness(
        daemons, [sim] { return sim->serviceStates(); }, file);
    // Drops any points recorded before the hold, so only the hold's own calls and saves are
    // replayed.
    daemons->points.clear();
    fakes::StderrCapture quiet;
    // The uninterrupted hold must succeed; otherwise its points would not show a real hold cut
    // short.
    ASSERT_TRUE(harness.coordinator->hold(builtInRequest(GetParam().captureActive)).success);

    // The moments between the stops and the save that records them.
    std::size_t beforeTheSave = 0;
    // Counts the points where something is stopped, up to the first save that follows one. The
    // count must be above zero so that kills between a stop and its record are really covered.
    for (const auto& point : daemons->points) {
        if (point.after == "save" && beforeTheSave > 0) break;
        if (!point.daemons.stopped.empty()) ++beforeTheSave;
    }
    EXPECT_GT(beforeTheSave, 0u);

    // For each point, a fresh simulator copy and a file holding that point's content go into a new
    // harness. Building it runs the start-up restore, which must leave nothing stopped and the
    // state idle.
    for (const auto& point : daemons->points) {
        auto left = std::make_shared<SimulatedDaemons>(point.daemons);
        auto restartFile = std::make_shared<fakes::MemoryPersistence>();
        restartFile->content = point.file;
        HoldHarness restarted(
            left, [left] { return left->serviceStates(); }, restartFile);
        EXPECT_THAT(left->stopped, IsEmpty()) << "killed after " << point.after;
        EXPECT_EQ(restarted.coordinator->currentState().mode, "idle") << "killed after " << point.after;
    }
}

// Both strategies, plus teardown where the assistant returns only after two refreshes, which adds
// points inside the wait.
INSTANTIATE_TEST_SUITE_P(Strategies, InterruptedHoldTest,
                         ::testing::Values(InterruptedHoldCase{"Ordinary", runningChain, false},
                                           InterruptedHoldCase{"Teardown", runningChain, true},
                                           InterruptedHoldCase{"TeardownWithALateRespawn",
                                                               [] {
                                                                   auto chain = runningChain();
                                                                   chain[3].respawnAfterRefreshes = 2;
                                                                   return chain;
                                                               },
                                                               true}),
                         [](const auto& info) { return std::string(info.param.name); });

// MARK: Merging and primaries

TEST(MergeTargetsTest, FallbackFillsThePIDAndKeepsTheRequestedFields) {
    // The first list is what was requested and has no pid; the second is the fallback, with pid
    // 812, a different mode and priority 1. The merge takes pid 812 but keeps the requested
    // sigtermDebug mode and priority 3.
    auto merged = CameraHold::mergeTargets(
        {target(captureLabel, std::nullopt, ServiceDomain::system, ControlMode::sigtermDebug, 3)},
        {target(captureLabel, 812, ServiceDomain::system, ControlMode::sigstop, 1)});
    EXPECT_THAT(merged, ElementsAre(target(captureLabel, 812, ServiceDomain::system, ControlMode::sigtermDebug, 3)));
}

TEST(MergeTargetsTest, OrdersByPriorityThenPIDPresenceThenLabel) {
    // Trace: the capture daemon's later entry (#2, priority 1) replaces #1. In priority 0, the
    // second primary leads because it has a pid, then the primary and continuity, neither with a
    // pid, follow by label; continuity comes only from the fallback list. Priority 1 holds capture
    // #2, then the assistant, by label.
    auto merged = CameraHold::mergeTargets(
        {target(assistantLabel, 9, ServiceDomain::system, ControlMode::sigstop, 1), target(primaryLabel, std::nullopt),
         target(secondPrimaryLabel, 7), target(captureLabel, 1, ServiceDomain::system, ControlMode::sigstop, 0),
         target(captureLabel, 2, ServiceDomain::system, ControlMode::sigstop, 1)},
        {target(continuityLabel, std::nullopt, ServiceDomain::gui, ControlMode::sigstop, 0)});
    std::vector<std::string> order;
    for (const auto& t : merged) order.push_back(t.label + (t.pid ? "#" + std::to_string(*t.pid) : ""));
    // A later request for the same daemon replaces the earlier one.
    EXPECT_THAT(order, ElementsAre(secondPrimaryLabel + "#7", primaryLabel, continuityLabel, captureLabel + "#2",
                                   assistantLabel + "#9"));
}

// Failures are keyed "system:" plus the label. With none, the result is null; an unrelated error
// alone is returned; a missing pid is preferred over it; a refused signal is preferred over a
// missing pid.
TEST(PrimaryFailureTest, PrefersSignalFailuresThenMissingPIDs) {
    const std::vector<TargetService> primaries{target(primaryLabel), target(secondPrimaryLabel)};
    auto other = std::make_exception_ptr(std::runtime_error("other"));
    auto missing = std::make_exception_ptr(SignalControllerError::noPID(secondPrimaryLabel));
    auto refused = std::make_exception_ptr(SignalControllerError::signalFailed(secondPrimaryLabel, SIGSTOP, EPERM));

    EXPECT_EQ(CameraHold::failureForPrimaries(primaries, {}), nullptr);
    EXPECT_EQ(CameraHold::failureForPrimaries(primaries, {{"system:" + primaryLabel, other}}), other);
    EXPECT_EQ(CameraHold::failureForPrimaries(
                  primaries, {{"system:" + primaryLabel, other}, {"system:" + secondPrimaryLabel, missing}}),
              missing);
    EXPECT_EQ(CameraHold::failureForPrimaries(
                  primaries, {{"system:" + primaryLabel, missing}, {"system:" + secondPrimaryLabel, refused}}),
              refused);
    // A refusal on the capture daemon does not count; only a signal failure keyed to a primary
    // makes this true.
    EXPECT_FALSE(CameraHold::anyPrimarySignalFailure(
        primaries, {{"system:" + secondPrimaryLabel, missing}, {"system:" + captureLabel, refused}}));
    EXPECT_TRUE(CameraHold::anyPrimarySignalFailure(primaries, {{"system:" + secondPrimaryLabel, refused}}));
}

// A primary label at priority 1 is not counted as a primary. Of the requested primaries, only the
// one torn down in the system domain is returned, in its requested form; the one torn down under
// gui is not.
TEST(PrimaryFailureTest, PrimariesNeedPriorityZeroAndTheSystemLabel) {
    EXPECT_TRUE(CameraHold::containsPrimaryCameraDaemon({target(captureLabel), target(primaryLabel)}));
    EXPECT_FALSE(CameraHold::containsPrimaryCameraDaemon(
        {target(primaryLabel, std::nullopt, ServiceDomain::system, ControlMode::sigstop, 1)}));
    EXPECT_THAT(
        CameraHold::tornDownPrimaries({target(primaryLabel), target(secondPrimaryLabel)},
                                      {target(secondPrimaryLabel, 4), target(primaryLabel, 5, ServiceDomain::gui)}),
        ElementsAre(target(secondPrimaryLabel)));
}

}  // namespace
}  // namespace velunor::testing
