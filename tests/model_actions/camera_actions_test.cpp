// Turning camera privacy on and off: the hold request, the release and its lease-less retry, the busy
// discipline, the change observer, and what failures leave behind.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/hotkeys/core/hotkey_actions.h"
#include "app/service/helper_client_error.h"
#include "tests/support/model_harness.h"

using namespace velunor;
using namespace velunor::testing;
using namespace std::chrono_literals;

namespace {

using Observed = std::vector<std::pair<PrivacyActionSource, PrivacyProtectionState>>;

// Every TEST_F gets a fresh fixture, so each test starts from a new harness; tests that loop over
// cases build their own ModelHarness per case so one case's scripted answers and state cannot leak
// into the next.
struct CameraActionsTest : ::testing::Test {
    ModelHarness h;
    // Observed entries compare by source, so tests that use the default menu source check against
    // this value.
    const PrivacyActionSource menu = PrivacyActionSource::menu();

    // Returns the task handle instead of running it to completion, so tests can check isDone() to
    // tell whether the action finished at once or is still waiting on a timed pause.
    async::TaskHandle turn(bool on, PrivacyActionSource source = PrivacyActionSource::menu()) {
        return h.start(h.model->setCameraPrivacy(on, source));
    }
    // Lists the lease each release call carried, in call order; a nullopt entry marks a release
    // sent without a lease, which is how the retry shows up.
    std::vector<std::optional<std::string>> releaseLeases() const {
        std::vector<std::optional<std::string>> leases;
        for (const auto& record : h.client->calls(ServiceCall::release)) leases.push_back(record.leaseID);
        return leases;
    }
};

// The default harness detection is a built-in camera with resolved targets and nothing capturing,
// so this is the plain success path.
TEST_F(CameraActionsTest, HoldRequestCarriesTheDetectedBuiltInCameraAndItsTargets) {
    auto& model = h.build();
    const auto detection = builtInCameraDetection();
    EXPECT_TRUE(turn(true).isDone());  // no wait: nothing was capturing

    const auto holds = h.client->calls(ServiceCall::hold);
    ASSERT_EQ(holds.size(), 1u);
    const auto& request = *holds[0].request;
    EXPECT_EQ(request.cameraID, "builtin-fallback");
    EXPECT_EQ(request.kind, CameraKind::builtIn);
    EXPECT_EQ(request.targets, detection.resolvedTargets);
    EXPECT_FALSE(request.captureWasActiveAtRequestTime);
    // The hold request is expected to carry a duration hint of exactly 30.0.
    EXPECT_EQ(request.durationHint, 30.0);
    // The correlation snapshot must equal this exact map, so any change to the harness's default
    // detection data changes this expectation.
    EXPECT_EQ(request.correlationSnapshot,
              (std::map<std::string, int64_t>{{"com.apple.appleh13camerad", 311},
                                              {"com.apple.cmio.uvcassistantextension", 313}}));

    EXPECT_TRUE(model.isHolding());
    // After a successful hold the model keeps the state the daemon reported instead of building
    // its own.
    EXPECT_EQ(model.holdState(), h.client->daemonState());
    EXPECT_EQ(model.transientMessage(), "Camera on.");
    EXPECT_EQ(model.detectionResult(), detection);
    // The harness clock is fixed, so the contact time equals h.date exactly.
    EXPECT_EQ(model.lastSuccessfulHelperContactAt(), h.date);
    EXPECT_FALSE(inside(model).isBusy());
    // Each Observed entry pairs a source with {camera privacy on, microphone muted}, as the last
    // test's sequence shows; a camera hold alone gives {true, false}.
    EXPECT_EQ(h.observed, (Observed{{menu, {true, false}}}));
}

// Either signal alone, another app using the camera or the capture service running, is enough to
// delay the hold.
TEST_F(CameraActionsTest, ACapturingCameraGetsHalfASecondBeforeTheHold) {
    struct Case {
        const char* name;
        bool cameraInUse;
        bool captureServiceRunning;
    };
    for (const Case& c :
         {Case{"camera in use by another app", true, false}, Case{"capture service running", false, true}}) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        auto detection = builtInCameraDetection(c.captureServiceRunning);
        detection.cameras[0].isInUseByAnotherApplication = c.cameraInUse;
        harness.setDetection(detection);
        auto& model = harness.build();
        auto action = harness.start(model.setCameraPrivacy(true, PrivacyActionSource::menu()));
        // The action is parked on the pause, and the model stays busy for that whole time.
        EXPECT_FALSE(action.isDone());
        EXPECT_TRUE(inside(model).isBusy());
        // At 499ms no hold has been sent; the next 1ms reaches 500ms, which releases the pause and
        // sends the hold, so the boundary is exactly half a second.
        harness.advance(499ms);
        EXPECT_EQ(harness.client->count(ServiceCall::hold), 0);
        harness.advance(1ms);
        ASSERT_TRUE(action.isDone());
        const auto holds = harness.client->calls(ServiceCall::hold);
        ASSERT_EQ(holds.size(), 1u);
        // The request records that capture was active when the action began, even though the hold
        // itself goes out after the pause.
        EXPECT_TRUE(holds[0].request->captureWasActiveAtRequestTime);
        EXPECT_TRUE(model.isHolding());
    }
}

TEST_F(CameraActionsTest, EmptyResolvedTargetsFallBackToTheBuiltInTargetList) {
    auto detection = builtInCameraDetection();
    // The expected list is computed before the resolved targets are cleared, from service states
    // that stay in place.
    const auto expected = CameraDetectionEngine::builtInTargets(detection.serviceStates);
    detection.resolvedTargets.clear();
    h.setDetection(detection);
    h.build();
    turn(true);
    ASSERT_EQ(h.client->count(ServiceCall::hold), 1);
    EXPECT_EQ(h.client->calls(ServiceCall::hold)[0].request->targets, expected);
}

// Each refusal leaves the model idle and sends no hold.
TEST_F(CameraActionsTest, DetectionThatCannotBeHeldSaysWhy) {
    auto noTargets = builtInCameraDetection();
    noTargets.resolvedTargets.clear();
    // Clearing the service states as well leaves the fallback of the previous test nothing to
    // build from.
    noTargets.serviceStates.clear();
    DetectionResult external;
    CameraInfo usb;
    usb.id = "usb-1";
    usb.localizedName = "Desk Camera";
    usb.kind = CameraKind::externalUSB;
    external.cameras = {usb};
    external.selectedCameraID = "usb-1";
    DetectionResult unselected = external;
    // Same external camera, but with no selection; the message changes to the built-in-only
    // sentence.
    unselected.selectedCameraID.reset();

    struct Case {
        const char* name;
        DetectionResult detection;
        const char* message;
    };
    for (const auto& c :
         {Case{"no camera", DetectionResult{}, "No camera detected."},
          Case{"external camera", external, "External USB camera detected. Not supported in this release."},
          Case{"nothing selected", unselected, "Only the built-in Mac camera is supported."},
          Case{"no targets", noTargets, "Camera control unavailable. Try again."}}) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        harness.setDetection(c.detection);
        auto& model = harness.build();
        EXPECT_TRUE(harness.run(model.setCameraPrivacy(true, PrivacyActionSource::menu())));
        EXPECT_EQ(model.transientMessage(), c.message);
        // The detection is stored even when the action is refused.
        EXPECT_EQ(model.detectionResult(), c.detection);
        EXPECT_EQ(harness.client->count(ServiceCall::hold), 0);
        EXPECT_FALSE(inside(model).isBusy());
        // Refusals are not successes, so the observer hears nothing.
        EXPECT_TRUE(harness.observed.empty());
    }
}

TEST_F(CameraActionsTest, NothingToDoWhenAlreadyInTheWantedState) {
    auto& model = h.build();
    model.setTransientMessage("untouched");
    int notifications = 0;
    auto token = model.observe([&] { ++notifications; });
    // Turning off while already off is a no-op: no control call, no message and no change
    // notification.
    EXPECT_TRUE(turn(false).isDone());
    EXPECT_EQ(notifications, 0);  // never busy
    EXPECT_EQ(model.transientMessage(), "untouched");
    EXPECT_TRUE(h.client->controlCalls().empty());

    // "holding" without targets counts as off, so turning on proceeds.
    HoldState empty = HoldState::idle();
    empty.mode = "holding";
    h.adopt(empty);
    turn(true);
    EXPECT_EQ(h.client->count(ServiceCall::hold), 1);
}

// A daemon sentence is shown as is, but a sentence that looks like a raw lookup failure, or one
// that is only whitespace, is replaced by the generic "Could not turn camera on."
TEST_F(CameraActionsTest, HoldAnsweredWithFailureShowsTheDaemonsSentenceUnlessItIsARawSignalError) {
    struct Case {
        const char* daemonMessage;
        const char* shown;
    };
    for (const auto& c :
         {Case{"Camera daemon hold could not be saved safely.", "Camera daemon hold could not be saved safely."},
          Case{"No PID found for com.apple.appleh13camerad", "Could not turn camera on."},
          Case{"   ", "Could not turn camera on."}}) {
        SCOPED_TRACE(c.daemonMessage);
        ModelHarness harness;
        // The failed answer carries a held state, and the test checks that the model ignores it.
        harness.client->scriptResult(ServiceCall::hold, false, c.daemonMessage, ModelHarness::heldState());
        auto& model = harness.build();
        harness.run(model.setCameraPrivacy(true, PrivacyActionSource::menu()));
        EXPECT_EQ(model.transientMessage(), c.shown);
        EXPECT_FALSE(model.isHolding());  // a failed answer leaves the state alone
        EXPECT_TRUE(harness.observed.empty());
        // A failed answer is trusted as final, so the daemon's state is not read again.
        EXPECT_EQ(harness.client->count(ServiceCall::currentState), 0);
    }
}

TEST_F(CameraActionsTest, HoldThatThrowsReadsTheDaemonsStateAgainAtOnce) {
    // The request timed out, but the daemon did hold: the model must not show the camera as free.
    h.client->scriptError(ServiceCall::hold, HelperClientError::timeout());
    auto& model = h.build();
    // The daemon state changes only when currentState is called, so isHolding() being true proves
    // that the re-read happened and that its result was adopted.
    h.client->setOnCall([&](ServiceCall call) {
        if (call == ServiceCall::currentState) h.client->setDaemonState(ModelHarness::heldState());
    });
    turn(true);
    EXPECT_EQ(model.transientMessage(), "Service timed out. Run Repair Protection.");
    EXPECT_EQ(h.client->count(ServiceCall::currentState), 1);
    EXPECT_TRUE(model.isHolding());
    EXPECT_EQ(model.setupState(), ProtectionSetupState::needsAttention);  // connectivity failure handling
    // The timeout also goes through the connectivity failure handling, which sets the helper
    // status sentence.
    EXPECT_EQ(model.helperStatus().message, "Protection service is not responding.");
    // The hold took effect: automation hears of it like of an answered one.
    EXPECT_EQ(h.observed, (Observed{{menu, {true, false}}}));
}

TEST_F(CameraActionsTest, ReleaseShowsTheDaemonsSentenceAndStaysBusyThroughTheSettlePause) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    auto action = turn(false);
    // The state and message change before the pause; only the task's completion and the busy flag
    // wait the 500ms.
    EXPECT_FALSE(action.isDone());
    EXPECT_TRUE(inside(model).isBusy());
    EXPECT_FALSE(model.isHolding());
    EXPECT_EQ(model.transientMessage(), "Camera daemon hold released.");
    // The first release carries the lease from the adopted held state.
    EXPECT_EQ(releaseLeases(), (std::vector<std::optional<std::string>>{"LEASE-HELD"}));
    h.advance(500ms);
    EXPECT_TRUE(action.isDone());
    EXPECT_FALSE(inside(model).isBusy());
    EXPECT_EQ(h.observed, (Observed{{menu, {false, false}}}));
}

TEST_F(CameraActionsTest, ReleaseWithoutADaemonSentenceSaysCameraOff) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // A success with an empty sentence and no returned state.
    h.client->scriptResult(ServiceCall::release, true, "");
    turn(false);
    EXPECT_EQ(model.transientMessage(), "Camera off.");
    EXPECT_EQ(model.holdState(), HoldState::idle());  // a success without a state
}

TEST_F(CameraActionsTest, FailedReleaseWithALeaseIsRetriedOnceWithoutOne) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // Only the first release is scripted to fail, so the retry gets the harness's default answer,
    // whose result replaces the failed answer's held state.
    h.client->scriptResult(ServiceCall::release, false, "Lease mismatch.", ModelHarness::heldState());
    auto action = turn(false);
    EXPECT_TRUE(action.isDone());  // the retry's success skips the pause
    EXPECT_EQ(releaseLeases(), (std::vector<std::optional<std::string>>{"LEASE-HELD", std::nullopt}));
    EXPECT_FALSE(model.isHolding());
    EXPECT_EQ(model.transientMessage(), "Camera daemon hold released.");
    // The first failed release does not count; only the retry's success notifies the observer,
    // once.
    EXPECT_EQ(h.observed.size(), 1u);
}

TEST_F(CameraActionsTest, FailedReleaseAndFailedRetryShowTheFirstAnswer) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // Scripted results are used in order, one per release call.
    h.client->scriptResult(ServiceCall::release, false, "Lease mismatch.");
    h.client->scriptResult(ServiceCall::release, false, "Second answer.");
    turn(false);
    EXPECT_EQ(releaseLeases().size(), 2u);
    // When both fail, the message comes from the first answer, not the retry's, and the hold stays
    // in place.
    EXPECT_EQ(model.transientMessage(), "Lease mismatch.");
    EXPECT_TRUE(model.isHolding());
    EXPECT_TRUE(h.observed.empty());
}

TEST_F(CameraActionsTest, FailedReleaseWithoutALeaseIsNotRetried) {
    HoldState noLease = ModelHarness::heldState();
    noLease.leaseID.reset();
    auto& model = h.build();
    h.adopt(noLease);
    // Without a lease there is nothing to drop, so a single failed release is final, and its empty
    // sentence becomes the generic "Could not turn camera off."
    h.client->scriptResult(ServiceCall::release, false, "");
    turn(false);
    EXPECT_EQ(releaseLeases(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(model.transientMessage(), "Could not turn camera off.");
}

TEST_F(CameraActionsTest, ReleaseThatThrowsIsRetriedWithoutALeaseWhateverTheLease) {
    for (bool withLease : {true, false}) {
        SCOPED_TRACE(withLease ? "with a lease" : "without a lease");
        ModelHarness harness;
        auto& model = harness.build();
        HoldState held = ModelHarness::heldState();
        if (!withLease) held.leaseID.reset();
        harness.adopt(held);
        // Only the first release throws; the second, lease-less call gets the default answer.
        harness.client->scriptError(ServiceCall::release, HelperClientError::timeout());
        auto action = harness.start(model.setCameraPrivacy(false, PrivacyActionSource::menu()));
        EXPECT_TRUE(action.isDone());  // no pause after the retry
        ASSERT_EQ(harness.client->count(ServiceCall::release), 2);
        EXPECT_FALSE(harness.client->calls(ServiceCall::release)[1].leaseID);
        // The message comes from the retry's answer, not from the timeout.
        EXPECT_EQ(model.transientMessage(), "Camera off.");
        EXPECT_FALSE(model.isHolding());
        EXPECT_EQ(harness.observed.size(), 1u);
    }
}

TEST_F(CameraActionsTest, ReleaseThatThrowsTwiceReportsTheFirstErrorAndReadsTheStateAgain) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // Two scripted errors, one per release call: the first and the retry both throw.
    h.client->scriptError(ServiceCall::release, HelperClientError::helperUnreachable());
    h.client->scriptError(ServiceCall::release, HelperClientError::timeout());
    // The daemon is already idle, so only the re-read after the second error can show the camera
    // as free.
    h.client->setDaemonState(HoldState::idle());  // the first release did get through
    turn(false);
    // The message describes the first error, unreachable, rather than the retry's timeout.
    EXPECT_EQ(model.transientMessage(), "Service lost. Repair Protection to regain control.");
    EXPECT_EQ(h.client->count(ServiceCall::currentState), 2);  // the adopting refresh and the re-read
    EXPECT_FALSE(model.isHolding());
    // The re-read shows the hold gone, so the observer hears of it as a success.
    EXPECT_EQ(h.observed, (Observed{{menu, {false, false}}}));
}

TEST_F(CameraActionsTest, TurningOffWithTheServiceGoneNeverInstallsAndSaysSo) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // With the client unreachable, turning off neither installs the service nor sends a release,
    // and the model keeps showing the hold.
    h.client->setReachable(false);
    turn(false);
    EXPECT_EQ(model.transientMessage(), "Service unavailable. Repair Protection to regain control.");
    EXPECT_EQ(h.installer->installs(), 0);
    EXPECT_EQ(h.client->count(ServiceCall::release), 0);
    EXPECT_TRUE(model.isHolding());
}

TEST_F(CameraActionsTest, TurningOffASilentlyDisabledButAnsweringServiceNeedsNoRepair) {
    // The installer reports everything present and current, but the launchd entry disabled, while
    // the client still answers.
    h.installer->setStatus({.binaryInstalled = true,
                            .plistInstalled = true,
                            .launchdLoaded = true,
                            .launchdDisabled = true,
                            .sourceBinaryAvailable = true,
                            .binaryCurrent = true});  // launchd lists it disabled
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    turn(false);
    // An answering service is used as is; the disabled flag alone does not trigger an install.
    EXPECT_EQ(h.installer->installs(), 0);
    EXPECT_FALSE(model.isHolding());
}

TEST_F(CameraActionsTest, OnlyUserStartedSourcesMayInstallTheService) {
    struct Case {
        const char* name;
        PrivacyActionSource source;
        int installs;
    };
    const std::vector<Case> cases = {
        {"menu", PrivacyActionSource::menu(), 1},
        {"hotkey", PrivacyActionSource::hotkey(HotkeyActionID::toggleCameraPrivacy), 1},
        {"automation", PrivacyActionSource::automation(UUID()), 0},
        {"automation restore", PrivacyActionSource::automationRestore(), 0},
        {"termination", PrivacyActionSource::termination(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        harness.installer->setStatus(FakeProtectionServiceInstaller::absent());
        harness.client->setInstalled(false);
        // Installing makes the client report itself installed, so the hold that follows can go
        // through.
        harness.installer->setOnInstall([&] { harness.client->setInstalled(true); });
        auto& model = harness.build();
        harness.run(model.setCameraPrivacy(true, c.source));
        EXPECT_EQ(harness.installer->installs(), c.installs);
        // The camera ends up held exactly when an install happened.
        EXPECT_EQ(model.isHolding(), c.installs > 0);
        if (c.installs == 0) {
            // Sources that may not install leave the model on "Ready." instead of an error
            // sentence.
            EXPECT_EQ(model.transientMessage(), "Ready.");
        }
    }
}

TEST_F(CameraActionsTest, ASecondActionWhileOneRunsIsIgnored) {
    auto& model = h.build();
    // The first action is spawned and run only until it parks, here on the service work, so the
    // model is busy when the others arrive.
    auto first = async::spawn(h.main, model.setCameraPrivacy(true, menu));
    h.runMain();
    ASSERT_TRUE(inside(model).isBusy());
    auto second = async::spawn(h.main, model.setMicrophoneMuted(true, menu));
    auto third = async::spawn(h.main, model.repairProtection());
    // The microphone and repair actions complete at once because the model is busy; they do
    // nothing.
    h.runMain();
    EXPECT_TRUE(second.isDone());
    EXPECT_TRUE(third.isDone());
    h.settle();
    // Only the first action's hold reached the service.
    EXPECT_EQ(h.client->controlCalls(), (std::vector<ServiceCall>{ServiceCall::hold}));
    // The status line joins the state and the camera name with a middle dot.
    EXPECT_EQ(model.protectionStatus().statusText, "Camera on \u00B7 Built-in Camera");
}

TEST_F(CameraActionsTest, ObserverHearsOncePerSuccessAndNeverOfAFailure) {
    auto& model = h.build();
    const auto hotkey = PrivacyActionSource::hotkey(HotkeyActionID::toggleCameraPrivacy);
    h.run(model.setCameraPrivacy(true, hotkey));  // success
    h.client->scriptResult(ServiceCall::muteMic, false, "Microphone mute could not be saved safely.");
    h.run(model.setMicrophoneMuted(true, menu));  // failed answer
    h.client->scriptError(ServiceCall::muteMic, HelperClientError::timeout());
    h.run(model.setMicrophoneMuted(true, menu));   // thrown
    h.run(model.setMicrophoneMuted(true, menu));   // success
    // The release is followed by the 500ms settle pause; advancing past it clears the busy flag so
    // the restore that follows is not ignored.
    h.start(model.setCameraPrivacy(false, menu));  // success
    h.advance(500ms);
    h.run(model.restoreAllAccess(PrivacyActionSource::automationRestore(), true));  // success
    // Four successes, four entries: the failed-answer and thrown microphone attempts add nothing,
    // and each entry carries the source of the action that caused it.
    EXPECT_EQ(h.observed, (Observed{{hotkey, {true, false}},
                                    {menu, {true, true}},
                                    {menu, {false, true}},
                                    {PrivacyActionSource::automationRestore(), {false, false}}}));
}

}  // namespace
