// Microphone mute, restore all, repair and removal, the privacy presets and the primary action.
#include <gtest/gtest.h>

#include <chrono>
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
using Calls = std::vector<ServiceCall>;

// A held camera wins over the mute flag. A mute without a hold gives the mute-only state; neither
// gives idle.
HoldState stateFor(bool held, bool muted) {
    if (held) return ModelHarness::heldState(muted);
    if (muted) return ModelHarness::mutedState();
    return HoldState::idle();
}

// Runs an action that may pause on the clock (a release) to its end.
void finish(ModelHarness& h, async::Task<void> task) {
    // 20 steps of 250 ms give 5 simulated seconds for pauses such as a release to elapse. The
    // assertion stops the test if the action is still running after that.
    auto handle = h.start(std::move(task));
    for (int i = 0; i < 20 && !handle.isDone(); ++i) h.advance(250ms);
    ASSERT_TRUE(handle.isDone());
}

struct MicrophoneTest : ::testing::Test {
    ModelHarness h;
    const PrivacyActionSource menu = PrivacyActionSource::menu();
};

struct MuteAnswerCase {
    const char* name;
    bool success;
    const char* daemonMessage;
    std::optional<HoldState> answerState;
    const char* shown;
    bool expectMuted;
};

TEST_F(MicrophoneTest, MuteAnswersTable) {
    // An idle state that still carries a lease ID. This shows that a failed answer's state is
    // adopted as it came back.
    HoldState failedButLeased = HoldState::idle();
    failedButLeased.leaseID = "AFTER-FAILURE";
    // An empty daemon sentence falls back to "Mic muted.", and a whitespace-only one on failure
    // falls back to "Could not mute mic.". A success with no state leaves the model idle, so
    // `micMuted` stays false.
    const std::vector<MuteAnswerCase> cases = {
        {"success with the daemon's sentence", true, "Microphone muted.", ModelHarness::mutedState(),
         "Microphone muted.", true},
        {"success without a sentence", true, "", ModelHarness::mutedState(), "Mic muted.", true},
        {"success without a state", true, "", std::nullopt, "Mic muted.", false},
        {"failure with a state", false, "Microphone mute could not be saved safely.", failedButLeased,
         "Microphone mute could not be saved safely.", false},
        {"failure without a sentence", false, " \n", std::nullopt, "Could not mute mic.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own harness, not the fixture's `h`, so the scripted answer and
        // observer list start clean.
        ModelHarness harness;
        harness.client->scriptResult(ServiceCall::muteMic, c.success, c.daemonMessage, c.answerState);
        auto& model = harness.build();
        harness.run(model.setMicrophoneMuted(true, PrivacyActionSource::menu()));
        EXPECT_EQ(model.transientMessage(), c.shown);
        // The model takes the answer's state whenever one is present, even on failure; with no
        // state it is idle.
        EXPECT_EQ(model.holdState(), c.answerState ? *c.answerState : HoldState::idle());
        EXPECT_EQ(model.holdState().micMuted, c.expectMuted);
        EXPECT_EQ(model.lastSuccessfulHelperContactAt(), harness.date);  // any answer is contact
        // The observer hears only about successful answers.
        EXPECT_EQ(harness.observed.size(), c.success ? 1u : 0u);
    }
}

TEST_F(MicrophoneTest, UnmuteSaysMicUnmutedAndTellsTheObserver) {
    auto& model = h.build();
    // The model must already see a mute, otherwise unmuting would be a no-op and send nothing.
    h.adopt(ModelHarness::mutedState());
    h.client->scriptResult(ServiceCall::unmuteMic, true, "", HoldState::idle());
    h.run(model.setMicrophoneMuted(false, menu));
    EXPECT_EQ(model.transientMessage(), "Mic unmuted.");
    // Exactly one observer entry, from the menu, with the state that followed the unmute.
    EXPECT_EQ(h.observed, (Observed{{menu, {false, false}}}));
}

TEST_F(MicrophoneTest, ThrownMuteIsReportedAndTheStateReadAgain) {
    // The mute call throws, but the daemon's state is set to muted afterwards. After the error the
    // model reads the state again and reports the mute.
    h.client->scriptError(ServiceCall::muteMic, HelperClientError::helperUnreachable());
    auto& model = h.build();
    h.client->setDaemonState(ModelHarness::mutedState());  // it was muted after all
    h.run(model.setMicrophoneMuted(true, menu));
    EXPECT_EQ(model.transientMessage(), "Service unavailable. Run Repair Protection.");
    EXPECT_TRUE(model.holdState().micMuted);
    EXPECT_EQ(model.setupState(), ProtectionSetupState::needsAttention);
    // Even a thrown call tells the observer, using the state read back afterwards.
    EXPECT_EQ(h.observed, (Observed{{menu, {false, true}}}));
}

TEST_F(MicrophoneTest, NothingToDoWhenTheMuteAlreadyMatches) {
    auto& model = h.build();
    // The model is idle, so unmuting matches it already: no control call, and the message stays
    // "Ready.".
    h.run(model.setMicrophoneMuted(false, menu));
    EXPECT_TRUE(h.client->controlCalls().empty());
    EXPECT_EQ(model.transientMessage(), "Ready.");
}

TEST_F(MicrophoneTest, OnlyAUserStartedMuteUpdatesAnOutdatedDaemon) {
    // Everything present and loaded but `binaryCurrent` left at its default, the status the ensure
    // table updates only when an update is allowed.
    const LocalHelperInstallStatus outdated{
        .binaryInstalled = true, .plistInstalled = true, .launchdLoaded = true, .sourceBinaryAvailable = true};
    struct Case {
        const char* name;
        bool mute;
        PrivacyActionSource source;
        int installs;
    };
    // Only a mute from the menu installs. Automation and unmutes go to the daemon as it is.
    const std::vector<Case> cases = {
        {"mute from the menu", true, PrivacyActionSource::menu(), 1},
        {"mute from automation", true, PrivacyActionSource::automation(UUID()), 0},
        {"unmute from the menu", false, PrivacyActionSource::menu(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        harness.installer->setStatus(outdated);
        auto& model = harness.build();
        // Unmute cases start muted so that a request is actually sent.
        if (!c.mute) harness.adopt(ModelHarness::mutedState());
        harness.run(model.setMicrophoneMuted(c.mute, c.source));
        EXPECT_EQ(harness.installer->installs(), c.installs);
        EXPECT_EQ(model.holdState().micMuted, c.mute);  // the request went out either way
    }
}

// ---- Restore all

TEST_F(MicrophoneTest, RestoreWithNothingActiveAndNoServiceIsAlreadyOff) {
    // No service and no hold: nothing to restore and nothing to install.
    h.installer->setStatus(FakeProtectionServiceInstaller::absent());
    h.client->setInstalled(false);
    auto& model = h.build();
    h.run(model.restoreAllAccess(menu, true));
    EXPECT_EQ(model.transientMessage(), "Already off.");
    EXPECT_TRUE(h.client->controlCalls().empty());
    EXPECT_EQ(h.installer->installs(), 0);
    // The model is no longer busy once the no-op restore returns.
    EXPECT_FALSE(inside(model).isBusy());
}

TEST_F(MicrophoneTest, RestoreIsSentToAHealthyServiceEvenWithNothingActive) {
    auto& model = h.build();
    h.run(model.restoreAllAccess(menu, true));
    // A healthy service gets `restoreAll` even when the model sees nothing held.
    EXPECT_EQ(h.client->controlCalls(), Calls{ServiceCall::restoreAll});
    EXPECT_EQ(model.transientMessage(), "Restore issued.");
    EXPECT_EQ(h.observed.size(), 1u);
}

TEST_F(MicrophoneTest, RestoreAnswersTable) {
    struct Case {
        const char* name;
        std::function<void(FakeProtectionServiceClient&)> script;
        const char* shown;
        bool endsIdle;
        size_t observerCalls;
    };
    // Failures show the daemon's sentence when it has one and a generic one when not. A thrown
    // call shows the timeout wording, yet ends idle only if the daemon really restored.
    const std::vector<Case> cases = {
        {"success without a state", [](auto& c) { c.scriptResult(ServiceCall::restoreAll, true, ""); },
         "Access restored.", true, 1},
        {"failed answer", [](auto& c) { c.scriptResult(ServiceCall::restoreAll, false, ""); },
         "Could not restore access.", false, 0},
        {"failed answer with a sentence",
         [](auto& c) {
             c.scriptResult(ServiceCall::restoreAll, false, "Camera daemon hold could not be saved safely.");
         },
         "Camera daemon hold could not be saved safely.", false, 0},
        {"thrown", [](auto& c) { c.scriptError(ServiceCall::restoreAll, HelperClientError::timeout()); },
         "Service timed out. Run Repair Protection.", false, 0},
        {"thrown, but the daemon restored",
         [](auto& c) {
             c.scriptError(ServiceCall::restoreAll, HelperClientError::timeout());
             // The call still throws, but the daemon has already gone idle. The model's re-read
             // finds that, so the case ends idle and the observer is told once.
             c.setOnCall([&c](ServiceCall call) {
                 if (call == ServiceCall::restoreAll) c.setDaemonState(HoldState::idle());
             });
         },
         "Service timed out. Run Repair Protection.", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        auto& model = harness.build();
        // Each case starts with the camera held and the mic muted.
        harness.adopt(ModelHarness::heldState(true));
        c.script(*harness.client);
        harness.run(model.restoreAllAccess(PrivacyActionSource::menu(), true));
        EXPECT_EQ(model.transientMessage(), c.shown);
        EXPECT_EQ(model.holdState() == HoldState::idle(), c.endsIdle);
        EXPECT_EQ(harness.observed.size(), c.observerCalls);
    }
}

TEST_F(MicrophoneTest, AutomationsRestoreNeverRepairsALostService) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // Held but unreachable: an automation's restore must neither reinstall nor send anything. It
    // only marks the setup as needing attention.
    h.client->setReachable(false);
    h.run(model.restoreAllAccess(PrivacyActionSource::automationRestore(), true));
    EXPECT_EQ(h.installer->installs(), 0);
    EXPECT_TRUE(h.client->controlCalls().empty());
    EXPECT_EQ(model.setupState(), ProtectionSetupState::needsAttention);
}

// ---- Repair

TEST_F(MicrophoneTest, RepairGivesAccessBackFirstThenReinstalls) {
    auto& model = h.build();
    h.adopt(ModelHarness::mutedState());
    std::vector<std::string> seen;
    // Records the message shown while the install runs, to prove the progress text appears before
    // the reinstall finishes.
    h.installer->setOnInstall([&] { seen.push_back(model.transientMessage()); });
    h.run(model.repairProtection());
    // The only control call is the preliminary restore, made before the reinstall.
    EXPECT_EQ(h.client->controlCalls(), Calls{ServiceCall::restoreAll});
    EXPECT_EQ(seen, std::vector<std::string>{"Reinstalling..."});
    EXPECT_EQ(model.transientMessage(), "Reinstalled and verified.");
    EXPECT_FALSE(model.holdState().micMuted);
    EXPECT_EQ(h.installer->installs(), 1);
    EXPECT_TRUE(h.observed.empty());  // the preliminary restore is not a protection change
}

TEST_F(MicrophoneTest, RepairGoesOnWhenThePreliminaryRestoreThrows) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    // The preliminary restore times out, yet the repair still installs once.
    h.client->scriptError(ServiceCall::restoreAll, HelperClientError::timeout());
    h.run(model.repairProtection());
    EXPECT_EQ(h.installer->installs(), 1);
    EXPECT_EQ(model.transientMessage(), "Reinstalled and verified.");
    EXPECT_TRUE(model.isHolding());  // the closing refresh read the daemon's state
}

TEST_F(MicrophoneTest, RepairOfALostServiceSkipsTheRestore) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    h.client->setReachable(false);
    // Unreachable until the reinstall, so the model cannot restore first; after it the daemon
    // answers again.
    h.installer->setOnInstall([&] { h.client->setReachable(true); });
    h.run(model.repairProtection());
    EXPECT_EQ(h.client->count(ServiceCall::restoreAll), 0);
    EXPECT_EQ(model.transientMessage(), "Reinstalled and verified.");
    // The hold survives the reinstall, so the model presents active protection.
    EXPECT_EQ(inside(model).presentationState(), ProtectionPresentationState::activeProtection);
}

// ---- Removal

TEST_F(MicrophoneTest, RemovalUninstallsAndEndsIdle) {
    auto& model = h.build();
    // Uninstalling makes the client report no service, which is what the final idle and
    // setup-needed states are read from.
    h.installer->setOnUninstall([&] { h.client->setInstalled(false); });
    auto removal = async::spawn(h.main, model.removeProtectionService());
    // The uninstall waits on `userInitiated`, so "Removing..." is visible before it runs.
    h.settleExcept(h.userInitiated);
    EXPECT_EQ(model.transientMessage(), "Removing...");
    h.settle();
    EXPECT_TRUE(removal.isDone());
    EXPECT_EQ(model.transientMessage(), "Removed.");
    EXPECT_EQ(h.installer->uninstalls(), 1);
    // One presence restart follows the successful uninstall.
    EXPECT_EQ(h.client->presenceRestarts(), 1);
    EXPECT_EQ(model.holdState(), HoldState::idle());
    EXPECT_EQ(inside(model).presentationState(), ProtectionPresentationState::setupNeeded);
}

TEST_F(MicrophoneTest, RemovalRefusalsTable) {
    struct Case {
        const char* name;
        bool reachable;
        std::function<void(ModelHarness&)> script;
        const char* shown;
        int uninstalls;
    };
    // Refusals happen in order: lost control and a thrown restore stop before uninstalling, while
    // a cancelled prompt and an incomplete removal each show the uninstall ran once.
    const std::vector<Case> cases = {
        {"control lost", false, [](ModelHarness&) {}, "Service lost. Repair Protection first.", 0},
        {"restore throws", true,
         [](ModelHarness& h) { h.client->scriptError(ServiceCall::restoreAll, HelperClientError::timeout()); },
         "Restore access before removing the service.", 0},
        {"prompt cancelled", true,
         [](ModelHarness& h) {
             h.installer->failNextUninstall(BlessInstallerError::authorizationFailed("User canceled. (-128)"));
         },
         "Canceled. Service is still installed.", 1},
        {"not fully removed", true,
         [](ModelHarness& h) {
             h.installer->failNextUninstall(BlessInstallerError::uninstallVerificationFailed(
                 BlessInstallerError::verificationPayload({.plistInstalled = true, .sourceBinaryAvailable = true})));
         },
         "Not fully removed. Restore access first, then try again.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        auto& model = harness.build();
        harness.adopt(ModelHarness::heldState());
        harness.client->setReachable(c.reachable);
        c.script(harness);
        // Taken after build and adopt, so only reads made by the removal itself are compared
        // below.
        const int readsBefore = harness.client->count(ServiceCall::currentState);
        harness.run(model.removeProtectionService());
        EXPECT_EQ(model.transientMessage(), c.shown);
        EXPECT_EQ(harness.installer->uninstalls(), c.uninstalls);
        // No refusal restarts presence, not even when an uninstall ran and failed.
        EXPECT_EQ(harness.client->presenceRestarts(), 0);
        // Only the opening refresh (and the re-read after a thrown restore) read the state.
        EXPECT_LE(harness.client->count(ServiceCall::currentState), readsBefore + 2);
        EXPECT_FALSE(inside(model).isBusy());
    }
}

TEST_F(MicrophoneTest, RemovalTakesThePreliminaryRestoreWhateverItsAnswer) {
    auto& model = h.build();
    h.adopt(ModelHarness::heldState());
    HoldState stillHeld = ModelHarness::heldState();
    stillHeld.lastRestoreReason = "replaced_hold";
    // The restore answers with failure but returns a state, and removal goes on to the uninstall
    // anyway.
    h.client->scriptResult(ServiceCall::restoreAll, false, "Restore failed.", stillHeld);
    h.installer->failNextUninstall(BlessInstallerError::authorizationFailed("User canceled."));
    h.run(model.removeProtectionService());
    // The state from the failed restore is the one the model keeps.
    EXPECT_EQ(model.holdState(), stillHeld);
    EXPECT_EQ(model.transientMessage(), "Canceled. Service is still installed.");
}

// ---- Presets and the primary action

struct PresetCase {
    // Each case: the preset, whether it is toggled or applied, the hold and mute before, the
    // control calls expected, and the hold and mute after.
    const char* name;
    bool toggle;
    PrivacyPreset preset;
    bool held, muted;  // before
    Calls calls;
    bool heldAfter, mutedAfter;
};

TEST(PresetTest, PresetTable) {
    using P = PrivacyPreset;
    using S = ServiceCall;
    // Applying sends only what is missing and releases a camera the preset excludes. Toggling a
    // preset that is exactly on restores everything. Toggling one that is partly exceeded undoes
    // only the extra part. Toggling from nothing applies the preset.
    const std::vector<PresetCase> cases = {
        {"apply camera only from nothing", false, P::cameraOnly, false, false, {S::hold}, true, false},
        {"apply mic only while the camera is held",
         false,
         P::micOnly,
         true,
         false,
         {S::release, S::muteMic},
         false,
         true},
        {"apply camera and mic while muted", false, P::cameraAndMic, false, true, {S::hold}, true, true},
        {"apply camera and mic from nothing", false, P::cameraAndMic, false, false, {S::hold, S::muteMic}, true, true},
        {"apply what is already on", false, P::cameraOnly, true, false, {}, true, false},
        {"toggle camera and mic when exactly on", true, P::cameraAndMic, true, true, {S::restoreAll}, false, false},
        {"toggle camera only when more is on", true, P::cameraOnly, true, true, {S::unmuteMic}, true, false},
        {"toggle mic only when exactly on", true, P::micOnly, false, true, {S::restoreAll}, false, false},
        {"toggle camera only from nothing", true, P::cameraOnly, false, false, {S::hold}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness h;
        auto& model = h.build();
        h.adopt(stateFor(c.held, c.muted));
        const auto source = PrivacyActionSource::hotkey(HotkeyActionID::togglePrivacyPreset);
        // Toggling goes through the public model and applying through `inside`.
        finish(h, c.toggle ? model.togglePrivacyPreset(c.preset, source)
                           : inside(model).applyPrivacyPreset(c.preset, source));
        EXPECT_EQ(h.client->controlCalls(), c.calls);
        EXPECT_EQ(model.isHolding(), c.heldAfter);
        EXPECT_EQ(model.holdState().micMuted, c.mutedAfter);
    }
}

TEST(PresetTest, TheSecondStepRunsWhenTheFirstFails) {
    ModelHarness h;
    auto& model = h.build();
    h.adopt(stateFor(true, false));
    // Two failed releases are scripted because the second step follows them in the calls checked
    // below.
    h.client->scriptResult(ServiceCall::release, false, "Lease mismatch.");
    h.client->scriptResult(ServiceCall::release, false, "Lease mismatch.");
    finish(h, inside(model).applyPrivacyPreset(PrivacyPreset::micOnly, PrivacyActionSource::menu()));
    // Both releases fail and the mute is still sent, so the camera stays held with the mic muted.
    EXPECT_EQ(h.client->controlCalls(), (Calls{ServiceCall::release, ServiceCall::release, ServiceCall::muteMic}));
    EXPECT_TRUE(model.isHolding());
    EXPECT_TRUE(model.holdState().micMuted);
}

TEST(PresetTest, APresetWhileAnotherActionRunsChangesNothing) {
    ModelHarness h;
    auto& model = h.build();
    // The camera action is started and given one main-loop turn, so it is still running when the
    // preset arrives.
    auto running = async::spawn(h.main, model.setCameraPrivacy(true, PrivacyActionSource::menu()));
    h.runMain();
    auto preset =
        async::spawn(h.main, inside(model).applyPrivacyPreset(PrivacyPreset::micOnly, PrivacyActionSource::menu()));
    h.runMain();
    EXPECT_TRUE(preset.isDone());
    h.settle();
    EXPECT_EQ(h.client->controlCalls(), Calls{ServiceCall::hold});
}

// One primary-action case: the service and the hold the model starts from, whether the daemon is
// then lost, the presentation state this must give, and what a press must do.
struct PrimaryCase {
    const char* name;
    LocalHelperInstallStatus install;
    bool reachable;
    HoldState known;
    bool loseDaemon;
    ProtectionPresentationState state;
    Calls calls;
    int installs;
};

// The camera tile's face for each action it can show.
std::string tileTitle(MenuPrimaryAction action, const ProtectionStatusSnapshot& status) {
    // The title expected for each action. For repair it is whatever the snapshot itself gives as
    // `protectionActionTitle`.
    switch (action) {
        case MenuPrimaryAction::turnCameraPrivacyOn: return "Turn Camera Privacy On";
        case MenuPrimaryAction::turnCameraPrivacyOff: return "Turn Camera Privacy Off";
        case MenuPrimaryAction::repairProtection: return status.protectionActionTitle;
    }
    return {};
}

// What a press performed, as the action it stands for.
MenuPrimaryAction performedAction(const Calls& calls, int installs) {
    // Any install counts as repair. Otherwise a lone release means turning privacy off, and every
    // other call list, including an empty one, counts as turning it on.
    if (installs > 0) return MenuPrimaryAction::repairProtection;
    return calls == Calls{ServiceCall::release} ? MenuPrimaryAction::turnCameraPrivacyOff
                                                : MenuPrimaryAction::turnCameraPrivacyOn;
}

TEST(PrimaryActionTest, TogglesTheCameraWhenUsableAndRepairsOtherwise) {
    using S = ServiceCall;
    const auto healthy = FakeProtectionServiceInstaller::healthy();
    // Usable states toggle the camera: `hold` from idle or mute-only, `release` from held.
    // Degraded, setup-needed and recovery-needed states send nothing and install once.
    const std::vector<PrimaryCase> cases = {
        {"ready", healthy, true, HoldState::idle(), false, ProtectionPresentationState::ready, {S::hold}, 0},
        {"camera held",
         healthy,
         true,
         ModelHarness::heldState(),
         false,
         ProtectionPresentationState::activeProtection,
         {S::release},
         0},
        {"only the mic muted",
         healthy,
         true,
         ModelHarness::mutedState(),
         false,
         ProtectionPresentationState::activeProtection,
         {S::hold},
         0},
        {"degraded", healthy, false, HoldState::idle(), false, ProtectionPresentationState::degraded, {}, 1},
        {"setup needed",
         FakeProtectionServiceInstaller::absent(),
         false,
         HoldState::idle(),
         false,
         ProtectionPresentationState::setupNeeded,
         {},
         1},
        {"recovery needed",
         healthy,
         true,
         ModelHarness::heldState(),
         true,
         ProtectionPresentationState::recoveryNeeded,
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness h;
        h.installer->setStatus(c.install);
        // Unlike `ensure`, here only the binary decides whether the client is installed.
        h.client->setInstalled(c.install.binaryInstalled);
        h.client->setReachable(c.reachable);
        // Every install brings the daemon back, so a repair press completes.
        h.installer->setOnInstall([&] {
            h.client->setInstalled(true);
            h.client->setReachable(true);
        });
        auto& model = h.build();
        h.adopt(c.known);
        // The hold is known first, then the daemon is lost and a refresh sees it, which gives
        // recovery-needed.
        if (c.loseDaemon) {
            h.client->setReachable(false);
            h.run(model.refresh());
        }
        // The presentation state is a precondition; if it is wrong, the rest of the case is
        // meaningless.
        ASSERT_EQ(inside(model).presentationState(), c.state);
        // What the tile shows is what the press performs.
        const ProtectionStatusSnapshot shown = model.protectionStatus();
        EXPECT_EQ(shown.menuPrimaryActionTitle, tileTitle(shown.menuPrimaryAction, shown));
        finish(h, model.performMenuPrimaryAction());
        EXPECT_EQ(h.client->controlCalls(), c.calls);
        EXPECT_EQ(h.installer->installs(), c.installs);
        // The action the tile showed before the press must be the action the press performed.
        EXPECT_EQ(performedAction(c.calls, c.installs), shown.menuPrimaryAction);
        // Every observer entry from a primary-action press carries the menu as its source.
        for (const auto& [source, state] : h.observed) EXPECT_EQ(source, PrivacyActionSource::menu());
    }
}

}  // namespace
