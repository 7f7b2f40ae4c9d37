/*
 * Tests AutomationRuntimeState, a table of per-app sessions keyed by bundle identifier together
 * with a manual override. A parameterised suite builds states by hand and compares
 * desiredStateSummary's camera flag, microphone flag and status text. The remaining tests drive
 * reconcile (running apps, rules, current time), applyRules and applyManualOverride in turn. They
 * check which sessions survive, what a kept session carries over, and when the override is
 * cleared. Every session here is stamped with one fixed launch time, so a session that reconcile
 * creates can be told apart by its later time.
 */
#include <gtest/gtest.h>

#include "app/automation/automation_runtime_state.h"
#include "tests/automation/automation_fakes.h"

namespace velunor {
namespace {

using testing::makeRule;

// A fixed instant keeps launchedAt comparisons exact; the reconcile test adds five minutes to it
// to mark sessions made during that call.
const Date launchTime = Date(std::chrono::seconds(1'760'000'000));

AutomationSession sessionFor(const AutomationRule& rule, bool snoozed = false) {
    // The session takes the rule's id as its own id, and it is unsnoozed unless the caller asks
    // otherwise.
    return AutomationSession{rule.id, rule, launchTime, snoozed};
}

AutomationRuntimeState stateWith(std::vector<AutomationSession> sessions, AutomationOverrideState override = {}) {
    AutomationRuntimeState state;
    // Each session is keyed by its rule's bundle identifier, the same key every test later uses
    // with at().
    for (auto& session : sessions) state.sessionsByBundleIdentifier.emplace(session.rule.bundleIdentifier, session);
    state.manualOverride = override;
    return state;
}

// One table row: a name that becomes the test's suffix, the state to summarise, and the expected
// {camera, mic, status text}.
struct DesiredCase {
    const char* name;
    AutomationRuntimeState state;
    AutomationDesiredState expected;
};

const auto zoomMic = makeRule("Zoom", "us.zoom.xos", PrivacyPreset::micOnly);
const auto faceTimeCamera = makeRule("FaceTime", "com.apple.FaceTime", PrivacyPreset::cameraOnly);
const auto teamsBoth = makeRule("Teams", "com.microsoft.teams2", PrivacyPreset::cameraAndMic);
// The fifth argument false makes this rule disabled, so reconcile starts no session for it even
// when its app is running.
const auto disabledBoth =
    makeRule("Off", "org.example.off", PrivacyPreset::cameraAndMic, AutomationExitBehavior::restoreOnQuit, false);
// In the cases below this text appears only when an override is set and at least one session
// exists; the same override with no session gives no text.
const std::string snoozeText = "Automation is snoozed until the active app quits.";

class DesiredState : public ::testing::TestWithParam<DesiredCase> {};

// Both flags and the optional text are compared together, so a case fails if any one of them
// differs.
TEST_P(DesiredState, FlagsAndStatusText) { EXPECT_EQ(GetParam().state.desiredStateSummary(), GetParam().expected); }

// The lambda turns each case's name into the generated test name, so a failure reads as
// "Cases/DesiredState.FlagsAndStatusText/TwoSessions".
INSTANTIATE_TEST_SUITE_P(
    Cases, DesiredState,
    ::testing::Values(
        DesiredCase{"Empty", {}, {false, false, std::nullopt}},
        DesiredCase{"MicOnly", stateWith({sessionFor(zoomMic)}), {false, true, "Microphone is controlled by Zoom."}},
        DesiredCase{"CameraOnly",
                    stateWith({sessionFor(faceTimeCamera)}),
                    {true, false, "Camera privacy is controlled by FaceTime."}},
        DesiredCase{"CameraAndMic",
                    stateWith({sessionFor(teamsBoth)}),
                    {true, true, "Camera and microphone are controlled by Teams."}},
        // Several sessions are named in table order (by bundle identifier), not sorted by name.
        DesiredCase{"TwoSessions",
                    stateWith({sessionFor(zoomMic), sessionFor(faceTimeCamera)}),
                    {true, true, "Automations are active for FaceTime, Zoom."}},
        DesiredCase{"SnoozedWithOverrideOff",
                    stateWith({sessionFor(teamsBoth, true)}, {false, false}),
                    {false, false, snoozeText}},
        DesiredCase{"OverrideCameraOnlyLeavesMicToSessions",
                    stateWith({sessionFor(teamsBoth)}, {false, std::nullopt}),
                    {false, true, snoozeText}},
        DesiredCase{"SnoozedWithoutOverrideCountsForNothing",
                    stateWith({sessionFor(teamsBoth, true)}),
                    {false, false, std::nullopt}},
        DesiredCase{
            "DisabledRuleInactiveButCounted", stateWith({sessionFor(disabledBoth)}), {false, false, std::nullopt}},
        DesiredCase{"OverrideWithoutSessions", stateWith({}, {true, std::nullopt}), {true, false, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Teams keeps running, Zoom has quit, the disabled app and FaceTime are running. Teams keeps its
// session with the edited rule, its launch time and its snooze. Zoom's session goes, the disabled
// rule gets none, and FaceTime gets a fresh one.
TEST(AutomationRuntime, ReconcileKeepsRunningSessionsAndDropsTheRest) {
    auto state = stateWith({sessionFor(teamsBoth, true), sessionFor(zoomMic)}, {true, std::nullopt});
    auto editedTeams = teamsBoth;
    editedTeams.displayName = "Microsoft Teams";
    const auto later = launchTime + std::chrono::minutes(5);

    // The arguments are the running bundle identifiers, then every rule, then the time new
    // sessions are stamped with.
    state.reconcile({teamsBoth.bundleIdentifier, disabledBoth.bundleIdentifier, faceTimeCamera.bundleIdentifier},
                    {editedTeams, zoomMic, disabledBoth, faceTimeCamera}, later);

    ASSERT_EQ(state.sessionsByBundleIdentifier.size(), 2u);  // Zoom quit, the disabled rule starts none
    const auto& teams = state.sessionsByBundleIdentifier.at(teamsBoth.bundleIdentifier);
    EXPECT_EQ(teams.rule.displayName, "Microsoft Teams");
    EXPECT_EQ(teams.launchedAt, launchTime);
    EXPECT_TRUE(teams.isSnoozed);
    const auto& faceTime = state.sessionsByBundleIdentifier.at(faceTimeCamera.bundleIdentifier);
    // A new session carries its rule's id, the rule itself, the reconcile time (launchTime + 5
    // min) and no snooze.
    EXPECT_EQ(faceTime, (AutomationSession{faceTimeCamera.id, faceTimeCamera, later, false}));
    EXPECT_TRUE(state.manualOverride.isSet());

    // With nothing running every session is dropped, and the override goes with them once the
    // table is empty.
    state.reconcile({}, {editedTeams}, later);
    EXPECT_TRUE(state.sessionsByBundleIdentifier.empty());
    EXPECT_FALSE(state.manualOverride.isSet());
}

// Zoom's rule has moved to another bundle identifier, so the session under "us.zoom.xos" has no
// rule left and is dropped. FaceTime's rule is only renamed, so its session takes the new name and
// keeps its snooze. Teams has a rule but no session, and applyRules creates none.
TEST(AutomationRuntime, ApplyRulesUpdatesOrDropsSessionsAndCreatesNone) {
    auto movedZoom = zoomMic;
    movedZoom.bundleIdentifier = "us.zoom.other";
    auto renamedFaceTime = faceTimeCamera;
    renamedFaceTime.displayName = "FaceTime HD";
    auto state = stateWith({sessionFor(zoomMic), sessionFor(faceTimeCamera, true)});

    state.applyRules({movedZoom, renamedFaceTime, teamsBoth});

    ASSERT_EQ(state.sessionsByBundleIdentifier.size(), 1u);
    const auto& faceTime = state.sessionsByBundleIdentifier.at(faceTimeCamera.bundleIdentifier);
    EXPECT_EQ(faceTime.rule.displayName, "FaceTime HD");
    EXPECT_TRUE(faceTime.isSnoozed);

    auto disabled = renamedFaceTime;
    disabled.isEnabled = false;
    // Both override fields are set here, so the clear that follows the emptied table can be seen.
    state.manualOverride = {true, true};
    state.applyRules({disabled});
    EXPECT_TRUE(state.sessionsByBundleIdentifier.empty());
    EXPECT_FALSE(state.manualOverride.isSet());
}

// applyManualOverride snoozes every session and returns their rules ordered by display name under
// the given locale. A nullopt argument keeps the field already set: the mic stays true and the
// camera becomes false.
TEST(AutomationRuntime, ManualOverrideSnoozesAllAndReturnsRulesByName) {
    auto state = stateWith({sessionFor(zoomMic), sessionFor(faceTimeCamera)}, {std::nullopt, true});
    const auto rules = state.applyManualOverride(false, std::nullopt, DisplayNameOrder("en_US"));
    EXPECT_EQ(rules, (std::vector<AutomationRule>{faceTimeCamera, zoomMic}));
    EXPECT_EQ(state.manualOverride, (AutomationOverrideState{false, true}));
    for (const auto& [bundleIdentifier, session] : state.sessionsByBundleIdentifier) EXPECT_TRUE(session.isSnoozed);

    AutomationRuntimeState empty;
    // With no sessions nothing is returned, yet the override is still recorded.
    EXPECT_TRUE(empty.applyManualOverride(true, true, DisplayNameOrder("en_US")).empty());
    EXPECT_TRUE(empty.manualOverride.isSet());  // until an operation leaves the table empty
    // Any operation that ends with an empty table clears the override, even one that changes
    // nothing else.
    empty.reconcile({}, {}, launchTime);
    EXPECT_FALSE(empty.manualOverride.isSet());
}

// Three rules share one bundle identifier and the first is disabled. reconcile picks the first
// enabled one, "Second", and applyRules with the same list keeps that choice rather than moving on
// to "Third".
TEST(AutomationRuntime, DuplicateBundleIdentifiersPreferTheFirstEnabledRule) {
    auto first =
        makeRule("First", "org.example.same", PrivacyPreset::micOnly, AutomationExitBehavior::leaveAsIs, false);
    auto second = makeRule("Second", "org.example.same", PrivacyPreset::cameraOnly);
    auto third = makeRule("Third", "org.example.same", PrivacyPreset::cameraAndMic);
    AutomationRuntimeState state;
    state.reconcile({"org.example.same"}, {first, second, third}, launchTime);
    EXPECT_EQ(state.sessionsByBundleIdentifier.at("org.example.same").rule, second);
    state.applyRules({first, second, third});  // all rules keyed alike: the session stays
    EXPECT_EQ(state.sessionsByBundleIdentifier.at("org.example.same").rule, second);
}

}  // namespace
}  // namespace velunor
