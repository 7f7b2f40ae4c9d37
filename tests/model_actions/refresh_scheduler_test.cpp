// Construction, start, the refresh scheduler and what one refresh reads and keeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/model_harness.h"

using namespace velunor;
using namespace velunor::testing;
using namespace std::chrono_literals;

namespace {

// Converts a clock duration to seconds as a double, so interval checks can use EXPECT_DOUBLE_EQ;
// 32 s of fake time reads as 32.0.
double seconds(async::Clock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::duration<double>>(duration).count();
}

// Gives each test a fresh harness. Tests that loop over cases build a new harness per case, so one
// case's fakes, clock and model never carry into the next.
struct RefreshTest : ::testing::Test {
    ModelHarness h;
};

TEST_F(RefreshTest, ConstructionUsesQuickFileFactsOnlyAndComputesTheFirstFrame) {
    // The stored time is set before build() and is one hour before the harness date, so the check
    // below shows that construction reads it back as the last successful contact.
    h.defaults->set(ProtectionTrustStore::lastVerifiedAtKey,
                    std::chrono::time_point_cast<std::chrono::microseconds>(h.date - 1h));
    auto& model = h.build();

    // launchd is not asked while the model is built: that waits for the first refresh.
    EXPECT_EQ(h.installer->statusReads(), 0);
    // The binary file is seen, but the launchd fact stays false: construction uses only quick file
    // facts, and launchd is read later with the first refresh.
    EXPECT_TRUE(model.helperInstallState().binaryInstalled);
    EXPECT_FALSE(model.helperInstallState().launchdLoaded);
    // Until a detection has run, the result carries only this placeholder note.
    EXPECT_EQ(model.detectionResult().notes, std::vector<std::string>{"Scanning cameras..."});
    EXPECT_EQ(model.helperStatus().message, "Setup needed.");
    EXPECT_EQ(model.transientMessage(), "Ready.");
    EXPECT_EQ(model.setupState(), ProtectionSetupState::idle);
    EXPECT_EQ(model.lastSuccessfulHelperContactAt(), h.date - 1h);
    // Both published snapshots equal ones computed afresh from the model's current state. The
    // first frame is therefore computed during construction, not left at an initial value, as the
    // next line confirms.
    EXPECT_EQ(model.protectionStatus(), inside(model).makeProtectionStatusSnapshot());
    EXPECT_EQ(model.trustSnapshot(), inside(model).makeTrustSnapshot());
    EXPECT_NE(model.trustSnapshot(), ProtectionTrustSnapshot::initial());
    // Nothing is queued on the main executor after build(); refreshing starts only with start().
    EXPECT_EQ(h.main.pendingCount(), 0u);
}

// Runs quickLocalInstallStatus against real files in a temporary directory, adding one file at a
// time and checking the facts after each step.
TEST(QuickInstallStatusTest, FileFactsOnly) {
    namespace fs = std::filesystem;
    // mkdtemp fills in the trailing XXXXXX in place, so afterwards pattern holds the path of the
    // directory it created.
    char pattern[] = "/tmp/velunor-quick-status-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // Points both configured paths, the installed helper and the launchd job plist, into the
    // temporary root.
    auto info = platform::InfoDictionary::parse(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>VelunorHelperInstallPath</key><string>" +
        (root / "installed" / "helper").string() +
        "</string>"
        "<key>VelunorHelperLaunchdPlistPath</key><string>" +
        (root / "job.plist").string() +
        "</string>"
        "</dict></plist>");
    ASSERT_TRUE(info);
    const HelperConfigurationValues configuration(*info);
    const fs::path bundle = root / "Velunor.app";
    // Creates the parent directories, writes a tiny shell script at file and sets its permission
    // bits. The mode decides whether the file counts as executable.
    auto place = [](const fs::path& file, fs::perms mode) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
        fs::permissions(file, mode);
    };

    // With no files present, every fact is false and the result equals a default-constructed
    // status.
    EXPECT_EQ(quickLocalInstallStatus(configuration, bundle), (LocalHelperInstallStatus{}));
    place(root / "installed" / "helper", fs::perms(0755));
    // Without the embedded copy, the installed one counts as current, as in a full status read.
    EXPECT_EQ(quickLocalInstallStatus(configuration, std::nullopt),
              (LocalHelperInstallStatus{.binaryInstalled = true, .binaryCurrent = true}));
    // The job plist is written 0644, since it only has to exist, not run.
    place(root / "job.plist", fs::perms(0644));
    place(HelperConfiguration::embeddedHelperToolsDirectoryURL(bundle) / "VelunorHelper", fs::perms(0755));
    // With it, whether they match waits for a full read; launchd is never asked here.
    EXPECT_EQ(
        quickLocalInstallStatus(configuration, bundle),
        (LocalHelperInstallStatus{.binaryInstalled = true, .plistInstalled = true, .sourceBinaryAvailable = true}));
    // Rewriting the embedded copy as 0644 removes its execute bits, and the quick read then no
    // longer counts it as an available source.
    place(HelperConfiguration::embeddedHelperToolsDirectoryURL(bundle) / "VelunorHelper", fs::perms(0644));
    EXPECT_FALSE(quickLocalInstallStatus(configuration, bundle).sourceBinaryAvailable);
    // Removes the temporary tree so later runs start with nothing present.
    fs::remove_all(root);
}

TEST_F(RefreshTest, StartTwiceMakesOnePresenceAndOneScheduler) {
    auto& model = h.build();
    // Calls start() twice. The checks below show the second call adds no presence, no detection
    // and no timer.
    model.start();
    model.start();
    h.settle();
    EXPECT_TRUE(inside(model).hasStarted());
    EXPECT_EQ(h.client->presenceStarts(), 1);
    EXPECT_EQ(h.detections(), 1);  // the first refresh begins at once
    // The one pending timer is the scheduler's wait before the next refresh.
    EXPECT_EQ(h.clock.pendingTimerCount(), 1u);
}

TEST_F(RefreshTest, SchedulerPausesAreCountedFromTheEndOfEachRefresh) {
    std::vector<async::Clock::Instant> starts;
    // Runs at each detection: it records when the refresh started and moves the fake clock on 2 s,
    // so every refresh takes 2 s.
    h.setOnDetect([&] {
        starts.push_back(h.clock.now());
        h.clock.advance(2s);  // each refresh takes two seconds
    });
    auto& model = h.build();
    model.start();
    h.settle();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(inside(model).presentationState(), ProtectionPresentationState::ready);

    // The first refresh ran from 0 s to 2 s, so a 30 s pause ends at 32 s. After 29 s of waiting,
    // the pause has not run out.
    h.advance(29s);
    EXPECT_EQ(starts.size(), 1u);
    h.advance(1s);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_DOUBLE_EQ(seconds(starts[1] - starts[0]), 32.0);  // 2 s of refresh + 30 s

    // The daemon now holds the camera: the pause after this refresh is 5 s.
    h.client->setDaemonState(ModelHarness::heldState());
    h.advance(32s);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_TRUE(model.isHolding());
    h.advance(7s);
    ASSERT_EQ(starts.size(), 4u);
    // The third refresh takes 2 s and is then followed by a 5 s pause: 2 + 5 = 7 s between the
    // third and fourth starts.
    EXPECT_DOUBLE_EQ(seconds(starts[3] - starts[2]), 7.0);
}

// One row of the table: the install status and client facts set before build(), the hold state the
// model learnt, whether the daemon then stops answering, and the presentation state and pause
// expected after that.
struct IntervalCase {
    const char* name;
    LocalHelperInstallStatus install;
    bool installed;
    bool reachable;
    HoldState knownState;  // learnt while the daemon answered
    bool loseDaemonAfterwards;
    ProtectionPresentationState expectedState;
    double expectedSeconds;
};

TEST_F(RefreshTest, IntervalFollowsTheStateAfterTheRefresh) {
    // Active protection and lost control give a 5 s pause, a ready model 30 s, and setup or an
    // unanswering daemon 15 s.
    const std::vector<IntervalCase> cases = {
        {"ready", FakeProtectionServiceInstaller::healthy(), true, true, HoldState::idle(), false,
         ProtectionPresentationState::ready, 30},
        {"camera held", FakeProtectionServiceInstaller::healthy(), true, true, ModelHarness::heldState(), false,
         ProtectionPresentationState::activeProtection, 5},
        {"mic muted", FakeProtectionServiceInstaller::healthy(), true, true, ModelHarness::mutedState(), false,
         ProtectionPresentationState::activeProtection, 5},
        {"control lost", FakeProtectionServiceInstaller::healthy(), true, true, ModelHarness::mutedState(), true,
         ProtectionPresentationState::recoveryNeeded, 5},
        {"not installed", FakeProtectionServiceInstaller::absent(), false, false, HoldState::idle(), false,
         ProtectionPresentationState::setupNeeded, 15},
        {"installed, not answering", FakeProtectionServiceInstaller::healthy(), true, false, HoldState::idle(), false,
         ProtectionPresentationState::degraded, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        harness.installer->setStatus(c.install);
        harness.client->setInstalled(c.installed);
        harness.client->setReachable(c.reachable);
        auto& model = harness.build();
        harness.adopt(c.knownState);
        // For "control lost", one more refresh runs after the daemon stops answering. The model
        // keeps the muted state it learnt, shows recoveryNeeded, and keeps the 5 s pause.
        if (c.loseDaemonAfterwards) {
            harness.client->setReachable(false);
            harness.run(model.refresh());
        }
        EXPECT_EQ(inside(model).presentationState(), c.expectedState);
        // The pause is read after the last refresh, so it follows the state that refresh left.
        EXPECT_DOUBLE_EQ(seconds(inside(model).refreshInterval()), c.expectedSeconds);
    }
}

TEST_F(RefreshTest, RefreshesDuringOneCollapseIntoOneMorePass) {
    auto& model = h.build();
    // Spawns the refresh on the main executor. runMain then runs it until it suspends on the
    // detection.
    auto first = async::spawn(h.main, model.refresh());
    h.runMain();  // the first refresh now waits for its detection
    EXPECT_TRUE(inside(model).refreshState().inFlight);

    std::vector<async::TaskHandle> more;
    // Five more refresh calls arrive while the first is still in flight.
    for (int i = 0; i < 5; ++i) more.push_back(async::spawn(h.main, model.refresh()));
    h.runMain();
    // Each of the five only records that another pass is owed and then returns, without waiting.
    for (const auto& handle : more) EXPECT_TRUE(handle.isDone());  // they return at once
    EXPECT_FALSE(first.isDone());
    // Both flags are set, one pass running and one more owed, however many callers asked.
    EXPECT_EQ(inside(model).refreshState(), (RefreshExecutionState{true, true}));

    h.settle();
    EXPECT_TRUE(first.isDone());
    // Two detections and two currentState reads show that the five calls collapsed into a single
    // extra pass. Both flags are cleared afterwards.
    EXPECT_EQ(h.detections(), 2);
    EXPECT_EQ(h.client->count(ServiceCall::currentState), 2);
    EXPECT_EQ(inside(model).refreshState(), (RefreshExecutionState{false, false}));
}

TEST_F(RefreshTest, RefreshWhileBusyRunsOnceWhenTheActionEnds) {
    auto& model = h.build();
    // The action suspends while it waits for the install status, and the model stays busy until it
    // ends.
    auto action = async::spawn(h.main, model.setCameraPrivacy(true, PrivacyActionSource::menu()));
    h.runMain();  // the action is busy, waiting for the install status
    ASSERT_TRUE(inside(model).isBusy());

    auto refreshA = async::spawn(h.main, model.refresh());
    h.runMain();
    auto refreshB = async::spawn(h.main, model.refresh());
    h.runMain();
    EXPECT_TRUE(refreshA.isDone());
    EXPECT_TRUE(refreshB.isDone());
    EXPECT_TRUE(inside(model).deferredRefreshAfterBusy());
    // While busy, a refresh reads nothing from the daemon. Each call only sets the deferral flag,
    // so two calls still mean one deferred refresh.
    EXPECT_EQ(h.client->count(ServiceCall::currentState), 0);  // no status read while busy

    h.settle();
    EXPECT_TRUE(action.isDone());
    EXPECT_FALSE(inside(model).isBusy());
    EXPECT_FALSE(inside(model).deferredRefreshAfterBusy());
    EXPECT_EQ(h.client->count(ServiceCall::currentState), 1);  // exactly one deferred refresh
    // Two detections in all: the action's own and the single deferred refresh's.
    EXPECT_EQ(h.detections(), 2);                              // the action's own and the refresh's
}

TEST_F(RefreshTest, PendingPassNoticesAnActionThatStartedMeanwhile) {
    auto& model = h.build();
    auto running = async::spawn(h.main, model.refresh());
    h.runMain();
    // The action and the second refresh are spawned before runMain, so both run while the first
    // pass is in flight: the action marks the model busy, and the second refresh only asks for an
    // extra pass.
    auto action = async::spawn(h.main, model.setMicrophoneMuted(true, PrivacyActionSource::menu()));
    auto second = async::spawn(h.main, model.refresh());
    h.runMain();
    EXPECT_TRUE(inside(model).isBusy());
    EXPECT_TRUE(second.isDone());

    // The running pass completes; its extra pass finds the action busy and defers; the action's end
    // then runs that refresh.
    h.settle();
    EXPECT_TRUE(running.isDone());
    EXPECT_TRUE(action.isDone());
    // One read comes from the running pass and one from the refresh deferred until the action
    // ended. The extra pass itself read nothing while the model was busy.
    EXPECT_EQ(h.client->count(ServiceCall::currentState), 2);
    // The later read keeps the muted state that the action set.
    EXPECT_TRUE(model.holdState().micMuted);
}

// A refresh's read of the daemon's state answers for the moment it was sent; an action that was
// answered meanwhile (the reader's thread woke late, say) has the newer word.
TEST_F(RefreshTest, AnActionAnsweredWhileARefreshReadsIsNotUndoneByTheRead) {
    const auto menu = PrivacyActionSource::menu();
    // before is the state the daemon holds when the refresh sends its read, and action changes
    // that state.
    struct Case {
        const char* name;
        HoldState before;
        std::function<async::Task<void>(VelunorModel&)> action;
    };
    const std::vector<Case> cases = {
        {"restore", ModelHarness::mutedState(), [&](VelunorModel& m) { return m.restoreAllAccess(menu, true); }},
        {"unmute", ModelHarness::mutedState(), [&](VelunorModel& m) { return m.setMicrophoneMuted(false, menu); }},
        {"mute", HoldState::idle(), [&](VelunorModel& m) { return m.setMicrophoneMuted(true, menu); }},
        {"camera off", ModelHarness::heldState(), [&](VelunorModel& m) { return m.setCameraPrivacy(false, menu); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        auto& model = harness.build();
        harness.adopt(c.before);
        bool overtaken = false;
        // Only the first currentState read triggers the race; the overtaken flag keeps the
        // action's own calls and later reads from starting it again.
        harness.client->setOnCall([&](ServiceCall call) {
            if (call != ServiceCall::currentState || overtaken) return;
            overtaken = true;
            // The daemon answers the refresh's read with what it held; the action's answer reaches the
            // model first.
            auto action = harness.start(c.action(model));
            // One second of fake time lets the whole action finish while the refresh's read is
            // still unanswered.
            harness.advance(1s);
            ASSERT_TRUE(action.isDone());
            // Makes that read answer with the old state, as it would for a read sent before the
            // action.
            harness.client->script(ServiceCall::currentState, c.before);
        });
        harness.run(model.refresh());
        ASSERT_TRUE(overtaken);
        // The daemon has moved away from before, and the model holds the daemon's new state, not
        // the stale answer.
        EXPECT_NE(harness.client->daemonState(), c.before);
        EXPECT_EQ(model.holdState(), harness.client->daemonState());
        // Removing the hook lets the next refresh read normally, with nothing overtaking it.
        harness.client->setOnCall(nullptr);
        harness.run(model.refresh());  // a read sent after the action's answer is taken
        EXPECT_EQ(model.holdState(), harness.client->daemonState());
    }
}

TEST_F(RefreshTest, AnUnreachableDaemonResetsAStaleIdleStateOnlyOnTheSecondRefresh) {
    HoldState stale = HoldState::idle();
    // A lease and a restore reason make this idle state differ from HoldState::idle(), so a reset
    // to idle is visible.
    stale.leaseID = "OLD-LEASE";
    stale.lastRestoreReason = "user_release";
    auto& model = h.build();
    h.adopt(stale);
    ASSERT_EQ(model.holdState(), stale);
    ASSERT_TRUE(model.helperStatus().reachable);
    const auto contact = model.lastSuccessfulHelperContactAt();

    h.client->setReachable(false);
    // Moving the date on one minute lets the checks show that a failed refresh does not move the
    // contact time.
    h.date += 1min;
    h.run(model.refresh());
    // After the first failed refresh the state is kept: the daemon was answering until this
    // refresh.
    EXPECT_EQ(model.holdState(), stale);  // it answered until now
    EXPECT_FALSE(model.helperStatus().reachable);
    EXPECT_EQ(model.helperStatus().message, "Protection service is not responding.");
    EXPECT_EQ(model.lastSuccessfulHelperContactAt(), contact);

    h.run(model.refresh());
    // The second failure in a row resets the stale idle state to HoldState::idle().
    EXPECT_EQ(model.holdState(), HoldState::idle());
    EXPECT_EQ(model.lastSuccessfulHelperContactAt(), contact);
    // The trust store also keeps the earlier contact, not the later date.
    EXPECT_EQ(h.trustStore->lastVerifiedAt(), contact);
}

TEST_F(RefreshTest, AHoldSeenBeforeTheDaemonWentAwayIsKept) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    h.client->setReachable(false);
    // Two failed refreshes, the point at which the stale idle state above was reset.
    h.run(model.refresh());
    h.run(model.refresh());
    // A hold is kept across both failures, and the model shows recoveryNeeded with setup or repair
    // as its primary action.
    EXPECT_TRUE(model.isHolding());
    EXPECT_EQ(inside(model).presentationState(), ProtectionPresentationState::recoveryNeeded);
    EXPECT_EQ(model.protectionStatus().primaryAction, PrimaryControlAction::setUpOrRepair);
}

TEST_F(RefreshTest, AnsweringDaemonRecordsContactInModelAndTrustStore) {
    auto& model = h.build();
    // No last-verified time was stored before build(), so there is no contact yet.
    EXPECT_FALSE(model.lastSuccessfulHelperContactAt());
    h.run(model.refresh());
    EXPECT_EQ(model.lastSuccessfulHelperContactAt(), h.date);
    EXPECT_EQ(h.trustStore->lastVerifiedAt(), h.date);
    EXPECT_EQ(model.setupState(), ProtectionSetupState::ready);
    // The loaded fact is true only now, since construction read file facts alone.
    EXPECT_TRUE(model.helperInstallState().launchdLoaded);  // launchd facts came with the refresh
}

// The next launch starts "Last verified" from the very time this one showed.
TEST_F(RefreshTest, TheContactTimeReadsBackEqualInTheNextLaunch) {
    char pattern[] = "/tmp/velunor-contact-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Swaps in a file-backed defaults store in the temporary directory before build(), so a second
    // store can read what this launch wrote.
    h.defaults = std::make_shared<platform::PlistFileUserDefaults>("app.velunor.mac", pattern);
    // Adds a fraction of a second to the date, so the equality check below shows that the stored
    // time reads back unchanged, not only its whole seconds.
    h.date += 123'456'789ns;
    auto& model = h.build();
    h.run(model.refresh());
    ASSERT_TRUE(model.lastSuccessfulHelperContactAt());

    // The second store's writes go to an executor that is never run; it is only read from here.
    async::ManualExecutor writes;
    // A new store on the same directory and domain stands in for the next launch.
    ProtectionTrustStore nextLaunch(std::make_shared<platform::PlistFileUserDefaults>("app.velunor.mac", pattern),
                                    writes);
    EXPECT_EQ(nextLaunch.lastVerifiedAt(), model.lastSuccessfulHelperContactAt());
    std::filesystem::remove_all(pattern);
}

TEST_F(RefreshTest, RefreshNowSaysRefreshedOnlyWhenNothingIsActive) {
    auto& model = h.build();
    // With nothing held, refreshNow reports "Refreshed.".
    h.run(model.refreshNow());
    EXPECT_EQ(model.transientMessage(), "Refreshed.");

    h.adopt(ModelHarness::heldState());
    // With a hold active, the message set before refreshNow stays unchanged.
    model.setTransientMessage("Camera on.");
    h.run(model.refreshNow());
    EXPECT_EQ(model.transientMessage(), "Camera on.");
}

TEST_F(RefreshTest, ALowLevelSignalTextIsClearedOnlyWhenHealthyAndIdle) {
    auto& model = h.build();
    // Low-level process and signal text like this is replaced by "Ready." only when the daemon is
    // healthy and nothing is active.
    model.setTransientMessage("  No PID found for com.apple.appleh13camerad");
    h.run(model.refresh());
    EXPECT_EQ(model.transientMessage(), "Ready.");

    h.adopt(ModelHarness::mutedState());
    // With the microphone muted, the same kind of text stays as it was.
    model.setTransientMessage("Failed to send signal 19 to 311");
    h.run(model.refresh());
    EXPECT_EQ(model.transientMessage(), "Failed to send signal 19 to 311");
}

TEST_F(RefreshTest, PublishingNotifiesOnlyForChangedSnapshots) {
    auto& model = h.build();
    int notifications = 0;
    auto token = model.observe([&] { ++notifications; });
    // Nothing has changed, so publishing without force notifies nobody.
    model.publishStatus();
    EXPECT_EQ(notifications, 0);
    model.publishStatus(true);
    EXPECT_EQ(notifications, 1);  // forced: both snapshots, one notification

    // An equal detection publishes nothing; a new one does.
    notifications = 0;
    // Applying a detection result equal to the current one changes no snapshot and notifies
    // nobody.
    inside(model).applyDetectionResult(model.detectionResult());
    EXPECT_EQ(notifications, 0);
    inside(model).applyDetectionResult(builtInCameraDetection());
    EXPECT_GT(notifications, 0);
}

// One row of the fallback table: the install facts and assessment given, with the installed flag
// and message expected when the daemon does not answer.
struct FallbackCase {
    const char* name;
    LocalHelperInstallStatus install;
    std::optional<ClientAuthorizationAssessment> assessment;
    bool expectedInstalled;
    const char* expectedMessage;
};

TEST_F(RefreshTest, FallbackStatusWhenTheDaemonDoesNotAnswer) {
    // No binary, only the job file; the expectations show that this still counts as installed.
    const LocalHelperInstallStatus plistOnly{.plistInstalled = true, .sourceBinaryAvailable = true};
    const LocalHelperInstallStatus disabled{.binaryInstalled = true,
                                            .plistInstalled = true,
                                            .launchdLoaded = true,
                                            .launchdDisabled = true,
                                            .sourceBinaryAvailable = true,
                                            .binaryCurrent = true};
    // Not loaded with an unauthorized copy gives "not running", so a job launchd is not running
    // outranks the authorization message.
    const LocalHelperInstallStatus notLoaded{
        .binaryInstalled = true, .plistInstalled = true, .sourceBinaryAvailable = true, .binaryCurrent = true};
    const std::vector<FallbackCase> cases = {
        {"nothing installed", FakeProtectionServiceInstaller::absent(), std::nullopt, false, "Setup needed."},
        {"only the job file", plistOnly, std::nullopt, true, "Setup needed."},
        {"unauthorized copy", FakeProtectionServiceInstaller::healthy(), unauthorizedAssessment(), true,
         "This app copy is not authorized to control the installed protection service."},
        {"disabled", disabled, authorizedAssessment(), true, "Protection service is disabled in launchd."},
        {"not loaded", notLoaded, unauthorizedAssessment(), true, "Protection service is not running."},
        {"loaded, silent", FakeProtectionServiceInstaller::healthy(), authorizedAssessment(), true,
         "Protection service is not responding."},
    };
    // Every row has an unreachable daemon, so each ends in needsAttention with an unreachable
    // status.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        harness.installer->setStatus(c.install);
        if (c.assessment) harness.setAssessment(*c.assessment);
        harness.client->setReachable(false);
        auto& model = harness.build();
        harness.run(model.refresh());
        EXPECT_EQ(model.helperStatus().installed, c.expectedInstalled);
        EXPECT_EQ(model.helperStatus().message, c.expectedMessage);
        EXPECT_FALSE(model.helperStatus().reachable);
        EXPECT_EQ(model.setupState(), ProtectionSetupState::needsAttention);
    }
}

TEST_F(RefreshTest, AuthorizationIsAssessedAgainstTheInstalledDaemonOrNothing) {
    auto& model = h.build();
    h.run(model.refresh());
    ASSERT_EQ(h.assessedTargets().size(), 1u);
    // Only the installed daemon's path was assessed, and the result is cached in the model.
    EXPECT_EQ(h.assessedTargets()[0], std::filesystem::path("/Library/PrivilegedHelperTools/app.velunor.helper"));
    EXPECT_TRUE(inside(model).cachedAuthorizationAssessment());

    // Not installed, and no bundle carrying the daemon: nothing to assess against.
    h.installer->setStatus(FakeProtectionServiceInstaller::absent());
    h.run(model.refresh());
    EXPECT_EQ(h.assessedTargets().size(), 1u);
    EXPECT_FALSE(inside(model).cachedAuthorizationAssessment());
    EXPECT_FALSE(inside(model).authorizationTargetURL());
}

TEST_F(RefreshTest, SettlingLeavesAnInstallInProgressAlone) {
    h.installer->setStatus(FakeProtectionServiceInstaller::absent());
    h.client->setInstalled(false);
    // When the install runs, the client starts reporting the daemon as installed.
    h.installer->setOnInstall([&] { h.client->setInstalled(true); });
    auto& model = h.build();
    auto repair = async::spawn(h.main, model.repairProtection());
    // Runs everything except the user-initiated executor, where the install waits for the
    // administrator.
    h.settleExcept(h.userInitiated);  // the install waits for the administrator
    ASSERT_EQ(model.setupState(), ProtectionSetupState::preparing);
    // Settling the setup state while an install is in progress leaves it at preparing.
    inside(model).settleSetupState();
    EXPECT_EQ(model.setupState(), ProtectionSetupState::preparing);
    EXPECT_EQ(model.protectionStatus().statusText, "Setting up...");
    // Settling everything lets the install run, and setup then ends ready with its completion
    // message.
    h.settle();
    EXPECT_TRUE(repair.isDone());
    EXPECT_EQ(model.setupState(), ProtectionSetupState::ready);
    EXPECT_EQ(model.transientMessage(), "Setup complete.");
}

}  // namespace
