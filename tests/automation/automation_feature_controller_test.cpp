/*
 * Exercises the automation feature controller through a harness that stands in for the workspace,
 * the privacy model and the stored preferences. Each test starts the controller with some rules,
 * then launches or quits apps by bundle identifier. It then checks the requests the model
 * received, the camera and microphone protection that results, the per-app sessions and the status
 * line mirrored to the menu. Every workspace event is followed by h.settle(), so each check runs
 * after that call returns. Later tests cover manual snoozes, rule edits while apps run, forced
 * refreshes, a busy or failing model, rule storage and the controller's lifetime.
 */
#include <gtest/gtest.h>

#include "app/hotkeys/core/hotkey_actions.h"
#include "tests/automation/automation_fakes.h"

namespace velunor {
namespace {

using testing::AutomationHarness;
using testing::FakeAutomationModel;
using testing::holdStateWith;
using testing::makeRule;
using Exit = AutomationExitBehavior;
using Protection = PrivacyProtectionState;

// The source the controller is expected to put on requests that bring protection back in line with
// all rules, not with one rule. This covers restoring on quit, forced refreshes and the first
// apply at start.
const auto restore = PrivacyActionSource::automationRestore();

// Shared fixture: the five rules cover every preset, both exit behaviors and one disabled rule,
// and the helpers let the harness settle after each workspace event.
class AutomationController : public ::testing::Test {
protected:
    AutomationHarness h;
    AutomationRule faceTime = makeRule("FaceTime", "com.apple.FaceTime", PrivacyPreset::cameraAndMic);
    AutomationRule zoomMic = makeRule("Zoom", "us.zoom.xos", PrivacyPreset::micOnly);
    AutomationRule cameraOnly = makeRule("Photo Booth", "com.apple.PhotoBooth", PrivacyPreset::cameraOnly);
    // Protection stays on after this rule's app quits, yet the removal and unseen-quit tests below
    // expect it restored when the rule goes away or the app vanishes.
    AutomationRule keepOn = makeRule("Keeper", "org.example.keeper", PrivacyPreset::cameraAndMic, Exit::leaveAsIs);
    // The trailing false disables the rule, so launching its app changes nothing. It still blocks
    // any second rule for the same bundle identifier.
    AutomationRule disabled =
        makeRule("Dormant", "org.example.dormant", PrivacyPreset::cameraAndMic, Exit::restoreOnQuit, false);

    // Launching or quitting without settle() would leave the checks looking at a state before the
    // controller has reacted.
    void launch(const std::string& bundleIdentifier) {
        h.workspace->launch(bundleIdentifier);
        h.settle();
    }
    void quit(const std::string& bundleIdentifier) {
        h.workspace->quit(bundleIdentifier);
        h.settle();
    }
    // The expected source for requests made on one rule's behalf, keyed by its id, so tests can
    // tell them apart from restores.
    auto automation(const AutomationRule& rule) { return PrivacyActionSource::automation(rule.id); }
};

// An unknown bundle and a disabled rule's bundle both leave the model untouched, start no session
// and leave the status empty (nullopt).
TEST_F(AutomationController, LaunchOfAnAppWithoutAnEnabledRuleChangesNothing) {
    h.started({faceTime, disabled});
    launch("org.example.unknown");
    launch(disabled.bundleIdentifier);
    EXPECT_TRUE(h.model->requests.empty());
    EXPECT_TRUE(h.controller->runtimeState().sessionsByBundleIdentifier.empty());
    EXPECT_EQ(h.status(), std::nullopt);
}

// The camera request comes before the microphone request, both tagged with the rule's own source,
// and the status text is the latest mirrored publication.
TEST_F(AutomationController, LaunchEngagesCameraFirstThenMuteAndTheMenuShowsTheRule) {
    h.started({faceTime});
    launch(faceTime.bundleIdentifier);
    EXPECT_EQ(h.model->requests,
              (std::vector<FakeAutomationModel::Request>{FakeAutomationModel::camera(true, automation(faceTime)),
                                                         FakeAutomationModel::microphone(true, automation(faceTime))}));
    EXPECT_EQ(h.status(), "Camera and microphone are controlled by FaceTime.");
    EXPECT_EQ(h.mirrored.back(), h.status());
}

// Each case has a test-name suffix, an exit behavior and the protection pair expected after quit.
// The pair is ordered camera, microphone, as the mic-only test further down shows.
struct QuitCase {
    const char* name;
    Exit exit;
    Protection afterQuit;
};

class AutomationQuit : public AutomationController, public ::testing::WithParamInterface<QuitCase> {};

// A camera-and-mic rule turns both protections on. Quitting its app ends the session and clears
// the status either way, but only restoreOnQuit turns protection back off.
TEST_P(AutomationQuit, EndsTheSessionAndRestoresOnlyWhenAsked) {
    auto rule = makeRule("App", "org.example.app", PrivacyPreset::cameraAndMic, GetParam().exit);
    h.started({rule});
    launch(rule.bundleIdentifier);
    ASSERT_EQ(h.protection(), (Protection{true, true}));
    quit(rule.bundleIdentifier);
    EXPECT_EQ(h.protection(), GetParam().afterQuit);
    EXPECT_TRUE(h.controller->runtimeState().sessionsByBundleIdentifier.empty());
    EXPECT_EQ(h.status(), std::nullopt);
    EXPECT_EQ(h.mirrored.back(), std::nullopt);
}

// The third argument builds each test's suffix from the case name, giving names such as
// Cases/AutomationQuit.EndsTheSessionAndRestoresOnlyWhenAsked/LeaveAsIs.
INSTANTIATE_TEST_SUITE_P(Cases, AutomationQuit,
                         ::testing::Values(QuitCase{"RestoreOnQuit", Exit::restoreOnQuit, {false, false}},
                                           QuitCase{"LeaveAsIs", Exit::leaveAsIs, {true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quitting an app that has no session still publishes the status exactly once more, but sends no
// request to the model.
TEST_F(AutomationController, QuitWithoutASessionPublishesOnlyTheStatus) {
    h.started({faceTime});
    const auto published = h.mirrored.size();
    quit(faceTime.bundleIdentifier);
    EXPECT_EQ(h.mirrored.size(), published + 1);
    EXPECT_TRUE(h.model->requests.empty());
}

// With two sessions the status lists both rules. When the camera-and-mic app quits, only the
// camera is turned off, tagged as a restore, because the remaining mic-only rule still wants the
// microphone.
TEST_F(AutomationController, RestoringQuitKeepsWhatTheRemainingAppWants) {
    h.started({faceTime, zoomMic});
    launch(faceTime.bundleIdentifier);
    launch(zoomMic.bundleIdentifier);
    EXPECT_EQ(h.status(), "Automations are active for FaceTime, Zoom.");
    quit(faceTime.bundleIdentifier);
    EXPECT_EQ(h.protection(), (Protection{false, true}));
    ASSERT_FALSE(h.model->requests.empty());
    EXPECT_EQ(h.model->requests.back(), FakeAutomationModel::camera(false, restore));
    EXPECT_EQ(h.status(), "Microphone is controlled by Zoom.");
}

// Sessions count instances: with two launches, the first quit leaves both protection and status as
// they were.
TEST_F(AutomationController, SessionEndsOnlyWhenTheLastInstanceQuits) {
    h.started({faceTime});
    launch(faceTime.bundleIdentifier);
    launch(faceTime.bundleIdentifier);  // a second instance
    quit(faceTime.bundleIdentifier);
    EXPECT_EQ(h.protection(), (Protection{true, true}));
    EXPECT_EQ(h.status(), "Camera and microphone are controlled by FaceTime.");
    quit(faceTime.bundleIdentifier);
    EXPECT_EQ(h.protection(), (Protection{false, false}));
    EXPECT_EQ(h.status(), std::nullopt);
}

// A hotkey change made during an outside action becomes a manual override, announced once in both
// the status and a transient message. While the override is set, launches follow the user's choice
// and send no requests. Quitting the last watched app clears it.
TEST_F(AutomationController, ManualChangeSnoozesUntilTheLastWatchedAppQuits) {
    h.started({faceTime, zoomMic});
    launch(faceTime.bundleIdentifier);
    // The user turns camera privacy off by hotkey.
    h.model->beginOutsideAction();
    // The outside action ends with the camera off and the microphone on, reported as coming from
    // the camera-privacy hotkey.
    h.model->endOutsideAction(holdStateWith(false, true),
                              PrivacyActionSource::hotkey(HotkeyActionID::toggleCameraPrivacy));
    EXPECT_EQ(h.status(), "Automation is snoozed until the active app quits.");
    EXPECT_EQ(h.model->transientMessage, "Automation snoozed until the active app quits.");
    EXPECT_EQ(h.model->statusPublications, 1);

    // Taken so the launch below can be shown to add no request.
    const auto requestsBefore = h.model->requests.size();
    launch(zoomMic.bundleIdentifier);  // follows the user's choice, does not re-engage the camera
    EXPECT_EQ(h.model->requests.size(), requestsBefore);
    EXPECT_EQ(h.protection(), (Protection{false, true}));

    // One of two watched apps quits, so the override must survive.
    quit(zoomMic.bundleIdentifier);
    EXPECT_TRUE(h.controller->runtimeState().manualOverride.isSet());
    quit(faceTime.bundleIdentifier);  // the last one: control returns to the rules, nothing is wanted
    EXPECT_FALSE(h.controller->runtimeState().manualOverride.isSet());
    EXPECT_EQ(h.protection(), (Protection{false, false}));
    EXPECT_EQ(h.status(), std::nullopt);
}

// Only a menu or hotkey change made while a session exists sets the override. A menu change before
// any launch does not, and neither do automation, restore or termination sources while the app
// runs. Each loop pass launches again so a session exists for every source tried.
TEST_F(AutomationController, OnlyHotkeyAndMenuChangesWhileAppsRunSnooze) {
    h.started({faceTime});
    const Protection state{true, false};
    h.controller->noteManualPrivacyChange(PrivacyActionSource::menu(), state);  // no session yet
    for (const auto& source :
         {PrivacyActionSource::automation(faceTime.id), restore, PrivacyActionSource::termination()}) {
        launch(faceTime.bundleIdentifier);
        h.controller->noteManualPrivacyChange(source, state);
    }
    EXPECT_FALSE(h.controller->runtimeState().manualOverride.isSet());
    EXPECT_EQ(h.model->transientMessage, "Ready.");
    h.controller->noteManualPrivacyChange(PrivacyActionSource::menu(), state);
    // The override records the exact state passed in: camera on, microphone off.
    EXPECT_EQ(h.controller->runtimeState().manualOverride, (AutomationOverrideState{true, false}));
}

class AutomationRuleRemoval : public AutomationController, public ::testing::WithParamInterface<bool> {};

// The parameter chooses between deleting every rule and saving the rule disabled. Either way the
// running app's protection is restored with the restore source, even though its rule says
// leaveAsIs.
TEST_P(AutomationRuleRemoval, OfARunningAppRestoresWhateverItsExitBehavior) {
    const bool deleteIt = GetParam();
    h.started({keepOn});
    launch(keepOn.bundleIdentifier);
    ASSERT_EQ(h.protection(), (Protection{true, true}));
    if (deleteIt) {
        // Deleting goes through setRules, persistRules and rulesDidChange rather than saveRule,
        // which returns nullopt when it accepts a rule.
        h.controller->setRules({});
        h.controller->persistRules();
        h.controller->rulesDidChange();
    } else {
        auto off = keepOn;
        off.isEnabled = false;
        EXPECT_EQ(h.controller->saveRule(off), std::nullopt);
    }
    h.settle();
    EXPECT_EQ(h.protection(), (Protection{false, false}));
    ASSERT_FALSE(h.model->requests.empty());
    EXPECT_EQ(h.model->requests.back().source, restore);
    EXPECT_EQ(h.status(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutomationRuleRemoval, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Delete" : "Disable"); });

// Saving a rule for an app that is already running starts no session by itself. A plain refresh
// then starts the session and status but sends nothing, and only refresh(true) pushes protection
// to what the rule wants, tagged as a restore.
TEST_F(AutomationController, RuleForARunningAppWaitsForARefreshAndOnlyAForcedOneApplies) {
    h.started({});
    h.workspace->alreadyRunning(faceTime.bundleIdentifier);
    EXPECT_EQ(h.controller->saveRule(faceTime), std::nullopt);
    h.settle();
    EXPECT_TRUE(h.controller->runtimeState().sessionsByBundleIdentifier.empty());

    h.controller->refresh(false);
    h.settle();
    EXPECT_EQ(h.status(), "Camera and microphone are controlled by FaceTime.");
    EXPECT_TRUE(h.model->requests.empty());

    h.controller->refresh(true);  // desired unchanged, but wanted and the model differs
    h.settle();
    EXPECT_EQ(h.protection(), (Protection{true, true}));
    ASSERT_FALSE(h.model->requests.empty());
    EXPECT_EQ(h.model->requests.front().source, restore);
}

// With no app running, a forced refresh leaves a camera protection set by hand alone, because no
// rule wants anything.
TEST_F(AutomationController, ForcedRefreshLeavesManualProtectionAloneWhenNothingIsWanted) {
    h.started({faceTime});
    h.model->hold = holdStateWith(true, false);
    h.controller->refresh(true);
    h.settle();
    EXPECT_TRUE(h.model->requests.empty());
    EXPECT_EQ(h.protection(), (Protection{true, false}));
}

TEST_F(AutomationController, CameraOnlyLaunchUnmutesAMicrophoneMutedByHand) {
    h.started({cameraOnly});
    // Before the launch only the microphone is muted, set by hand.
    h.model->hold = holdStateWith(false, true);
    launch(cameraOnly.bundleIdentifier);
    // The rule does not want the mute, so the apply turns it off.
    EXPECT_EQ(h.protection(), (Protection{true, false}));
}

// vanish removes the app without a quit event. The forced refresh notices the missing app and
// restores protection despite the leaveAsIs rule.
TEST_F(AutomationController, ForcedRefreshAfterAnUnseenQuitRestoresWhateverTheExitBehavior) {
    h.started({keepOn});
    launch(keepOn.bundleIdentifier);
    h.workspace->vanish(keepOn.bundleIdentifier);
    h.controller->refresh(true);
    h.settle();
    EXPECT_EQ(h.protection(), (Protection{false, false}));
    ASSERT_FALSE(h.model->requests.empty());
    EXPECT_EQ(h.model->requests.back().source, restore);
}

// started() already starts the controller and watches the workspace, so this extra start() must
// not add a second observer. The app already running is applied once, with the restore source.
TEST_F(AutomationController, StartAppliesWhatRunningAppsWantAndWatchesOnce) {
    h.workspace->alreadyRunning(zoomMic.bundleIdentifier);
    h.started({zoomMic});
    h.controller->start();
    EXPECT_EQ(h.workspace->observerCount(), 1);
    EXPECT_EQ(h.model->requests,
              (std::vector<FakeAutomationModel::Request>{FakeAutomationModel::microphone(true, restore)}));
    EXPECT_EQ(h.mirrored.back(), "Microphone is controlled by Zoom.");
}

// holdLooks keeps the first look at running apps pending. Refreshes asked for meanwhile start no
// second look and apply nothing, and once the look finishes its result is applied exactly once.
TEST_F(AutomationController, StartWaitsForTheFirstLookAndRefreshesAskedMeanwhileApplyOnce) {
    h.workspace->alreadyRunning(zoomMic.bundleIdentifier);
    h.workspace->holdLooks = true;
    h.started({zoomMic});
    EXPECT_EQ(h.workspace->observerCount(), 1);
    h.controller->refresh(false);  // a wake, say
    h.controller->refresh(true);   // the launch's second phase
    h.settle();
    EXPECT_EQ(h.workspace->looksUnderWay(), 1u);
    EXPECT_TRUE(h.model->requests.empty());
    EXPECT_TRUE(h.controller->runtimeState().sessionsByBundleIdentifier.empty());
    EXPECT_EQ(h.status(), std::nullopt);

    h.workspace->finishLooks();
    h.settle();
    EXPECT_EQ(h.model->requests,
              (std::vector<FakeAutomationModel::Request>{FakeAutomationModel::microphone(true, restore)}));
    EXPECT_EQ(h.mirrored.back(), "Microphone is controlled by Zoom.");
}

// The workspace is watched from the first enabled rule on, and removing every rule later leaves
// that single observer in place.
TEST_F(AutomationController, WorkspaceIsWatchedFromTheFirstEnabledRuleOn) {
    h.started({disabled});
    EXPECT_EQ(h.workspace->observerCount(), 0);
    EXPECT_EQ(h.controller->saveRule(faceTime), std::nullopt);
    EXPECT_EQ(h.workspace->observerCount(), 1);
    launch(faceTime.bundleIdentifier);
    EXPECT_EQ(h.protection(), (Protection{true, true}));
    EXPECT_EQ(h.controller->saveRule(zoomMic), std::nullopt);
    h.controller->setRules({});
    h.controller->rulesDidChange();
    EXPECT_EQ(h.workspace->observerCount(), 1);
}

// Starting an outside action makes the model busy, so the launch's request is declined. Once it
// ends and the harness settles, the controller applies the rule again with the rule's own source.
TEST_F(AutomationController, RequestDeclinedWhileBusyIsAppliedOnceTheModelIsIdle) {
    h.started({faceTime});
    h.model->beginOutsideAction();  // say, a refresh of the service the user started
    launch(faceTime.bundleIdentifier);
    EXPECT_TRUE(h.model->requests.empty());
    h.model->endOutsideAction();
    h.settle();
    EXPECT_EQ(h.protection(), (Protection{true, true}));
    ASSERT_FALSE(h.model->requests.empty());
    EXPECT_EQ(h.model->requests.front().source, automation(faceTime));
}

// holdRequestsOpen keeps the camera-only request open, so the mic-only launch is declined. After
// release, protection ends with what both rules want: camera from one, microphone from the other.
TEST_F(AutomationController, TwoQuickLaunchesEndWithWhatBothWant) {
    h.started({cameraOnly, zoomMic});
    h.model->holdRequestsOpen = true;
    launch(cameraOnly.bundleIdentifier);  // its camera request is under way
    launch(zoomMic.bundleIdentifier);     // declined: the model is busy
    ASSERT_EQ(h.model->openRequests(), 1u);
    h.model->holdRequestsOpen = false;
    h.model->releaseOne();
    h.settle();
    EXPECT_EQ(h.protection(), (Protection{true, true}));
    EXPECT_EQ(h.status(), "Automations are active for Photo Booth, Zoom.");
}

// Every request fails, so protection stays off. A later publication from the model does not make
// the controller retry.
TEST_F(AutomationController, AFailedRequestIsNotRepeated) {
    h.started({faceTime});
    h.model->failRequests = true;
    launch(faceTime.bundleIdentifier);
    h.model->notifier.notify();  // the model publishes again later
    h.settle();
    EXPECT_EQ(h.model->requests.size(), 2u);  // camera, then the microphone, once each
    EXPECT_EQ(h.protection(), (Protection{false, false}));
}

// saveRule keeps the list sorted by display name while ignoring case, and the lower-case name
// saved first stays ahead of its upper-case twin. Saving an existing id replaces that rule in
// place instead of appending, and the stored rules match the controller's list.
TEST_F(AutomationController, SaveRuleEditsInPlaceAppendsAndKeepsNameOrder) {
    auto zoomLower = makeRule("zoom", "org.example.zoom1");
    auto zoomUpper = makeRule("Zoom", "org.example.zoom2");
    auto& controller = h.started({});
    for (const auto& rule : {zoomLower, faceTime, zoomUpper}) EXPECT_EQ(controller.saveRule(rule), std::nullopt);
    auto names = [&] {
        std::vector<std::string> list;
        for (const auto& rule : controller.rules()) list.push_back(rule.displayName);
        return list;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"FaceTime", "zoom", "Zoom"}));

    auto renamed = faceTime;
    renamed.displayName = "Video Calls";
    EXPECT_EQ(controller.saveRule(renamed), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"Video Calls", "zoom", "Zoom"}));
    EXPECT_EQ(controller.rules().front().id, faceTime.id);
    EXPECT_EQ(AutomationRuleStore(h.defaults).load().rules, controller.rules());
}

// A rule whose bundle identifier is already taken, even by a disabled rule, is refused. saveRule
// returns the existing rule's display name, and neither the list nor the stored value changes.
TEST_F(AutomationController, SaveRuleRefusesASecondRuleForTheSameAppEvenADisabledOne) {
    auto& controller = h.started({disabled});
    auto clash = makeRule("Other", disabled.bundleIdentifier);
    EXPECT_EQ(controller.saveRule(clash), "Dormant");
    EXPECT_EQ(controller.rules(), std::vector<AutomationRule>{disabled});
    EXPECT_EQ(AutomationRuleStore(h.defaults).load().rules, std::vector<AutomationRule>{disabled});
}

// A stored rule holding only an id fails to decode, so the controller starts with no rules and a
// storage notice. The first save keeps the old bytes under the backup key before writing the new
// list.
TEST_F(AutomationController, UnreadableStoredRulesAreToldAndSurviveTheFirstSave) {
    h.defaults->set(AutomationRuleStore::preferencesKey, platform::DefaultsData{R"({"rules":[{"id":"x"}]})"});
    auto& controller = h.build();
    EXPECT_TRUE(controller.rules().empty());
    ASSERT_TRUE(controller.storageNotice());
    EXPECT_EQ(controller.saveRule(faceTime), std::nullopt);
    EXPECT_EQ(h.defaults->data(AutomationRuleStore::backupKey), R"({"rules":[{"id":"x"}]})");
    EXPECT_EQ(AutomationRuleStore(h.defaults).load().rules, std::vector<AutomationRule>{faceTime});
}

// The harness holds the only strong reference, so resetting it destroys the controller. Later
// model and workspace callbacks must then reach nothing and send no requests.
TEST_F(AutomationController, ObserverDoesNotKeepTheControllerAlive) {
    h.started({faceTime});
    std::weak_ptr<AutomationFeatureController> weak = h.controller;
    h.controller.reset();
    EXPECT_TRUE(weak.expired());
    h.model->observer(PrivacyActionSource::menu(), {true, true});  // dropped
    h.workspace->launch(faceTime.bundleIdentifier);
    h.settle();
    EXPECT_TRUE(h.model->requests.empty());
}

}  // namespace
}  // namespace velunor
