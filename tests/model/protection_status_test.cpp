/*
 * Checks that makeProtectionStatusSnapshot turns one ProtectionStatusInputs value into a
 * consistent set of presentation state, service diagnostic, action titles, enabled flags and
 * symbol names. Small builders start from the fixture helpers for holds, install status and
 * cameras and each set one extra flag. A table of StatusCase rows then feeds a parameterized test
 * that compares every snapshot field and also checks the free functions presentationState,
 * protectionServiceDiagnostic and menuBarSymbolName against the same row. Separate tests cover the
 * camera texts, symbol fallback through a SymbolCatalog, the shipped icon files on disk, and the
 * enum names the diagnostics export writes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/model/protection_status.h"
#include "tests/model/model_fixtures.h"

using namespace velunor;
using namespace velunor::testing_fixtures;

namespace {

using State = ProtectionPresentationState;
using Diagnostic = ProtectionServiceDiagnostic;
using Action = PrimaryControlAction;

// Builds the inputs most rows share, leaving isBusy, setupState, assessedUnauthorized and
// serviceOutdated at the defaults ProtectionStatusInputs gives them. The camera defaults to the
// fixture's selected built-in camera, whose name the rows expect to see as "FaceTime HD Camera" in
// their status text.
ProtectionStatusInputs inputsWith(HoldState holdState, bool reachable, LocalHelperInstallStatus install,
                                  DetectionResult detection = selectedCamera(CameraKind::builtIn)) {
    ProtectionStatusInputs inputs;
    // holdState and detection arrive by value and are moved into place, so callers can pass
    // temporaries straight from the fixtures.
    inputs.holdState = std::move(holdState);
    inputs.helperReachable = reachable;
    inputs.installState = install;
    inputs.detectionResult = std::move(detection);
    return inputs;
}

// An installed service with no holds and the mic unmuted, which the app has assessed as
// unauthorized. The two rows built on it show that reachability decides the result: reachable
// reads as ready with the unauthorized diagnostic, while unreachable reads as degraded with every
// action but repair disabled.
ProtectionStatusInputs unauthorized(bool reachable) {
    auto inputs = inputsWith(hold(0, false), reachable, installed());
    inputs.assessedUnauthorized = true;
    return inputs;
}

// Marks an existing input set as busy in the given setup phase. The busy rows expect every action
// to be disabled. The phase picks the status line: "Working..." for ready and "Setting up..." for
// preparing.
ProtectionStatusInputs busy(ProtectionStatusInputs inputs, ProtectionSetupState setup) {
    inputs.isBusy = true;
    inputs.setupState = setup;
    return inputs;
}

// Another program than the bundle's answers, or launchd runs another job: a half-done upgrade.
ProtectionStatusInputs outdatedService(HoldState holdState, bool reachable) {
    auto inputs = inputsWith(std::move(holdState), reachable, installed());
    inputs.serviceOutdated = true;
    return inputs;
}

// An otherwise installed service whose launchd job is marked disabled. The DisabledInLaunchd row
// expects the launchdStopped diagnostic even though the helper answers.
LocalHelperInstallStatus disabledInLaunchd() {
    auto install = installed();
    install.launchdDisabled = true;
    return install;
}

// One expected outcome per row: the inputs plus every snapshot field the parameterized test
// compares. Rows are brace-initialized by position, so adding a field here means adding a value at
// the same position in every row of statusCases.
struct StatusCase {
    const char* name;
    ProtectionStatusInputs inputs;
    State state;
    Diagnostic diagnostic;
    Action primaryAction;
    const char* badge;
    const char* detail;
    const char* primaryTitle;
    bool primaryEnabled;
    const char* menuTitle;
    bool menuEnabled;
    const char* cameraTitle;
    bool cameraEnabled;
    const char* microphoneTitle;
    bool microphoneEnabled;
    const char* protectionDetail;
    const char* statusText;
    const char* statusSymbol;
};

// Expected protectionActionDetailText values. Rows built on notInstalled() expect installDetail
// and installed rows expect reinstallDetail. Both unauthorized rows expect unauthorizedDetail
// whatever their reachability.
constexpr const char* installDetail = "Install the local service. Administrator approval is required.";
constexpr const char* reinstallDetail = "Reinstall and reload the local service.";
constexpr const char* unauthorizedDetail = "This copy can't control the installed service. Use an authorized build.";

// Reading across the rows: an unreachable helper with a hold gives recoveryNeeded, where the
// primary, menu and camera actions stay enabled but the microphone action does not. An unreachable
// helper without a hold gives degraded. A reachable helper gives ready or activeProtection, and
// the primary action follows the hold and mute pair; for example, hold(1, true) gives restoreAll.
const StatusCase statusCases[] = {
    {"NotInstalled", inputsWith(hold(0, false), false, notInstalled()), State::setupNeeded, Diagnostic::setupNeeded,
     Action::setUpOrRepair, "Setup Needed", "Install the local service to control camera privacy and microphone mute.",
     "Set Up Protection", true, "Set Up Protection", true, "Turn Camera Privacy On", false,
     "Turn Microphone Privacy On", false, installDetail, "Setup needed", "exclamationmark.triangle.fill"},
    {"NotInstalledWithoutEmbeddedDaemon",
     inputsWith(hold(0, false), false,
                [] {
                    // Starts from the not-installed fixture and clears sourceBinaryAvailable, so
                    // the app has nothing to install. The row then expects appCopyIncomplete and a
                    // disabled Set Up button instead of setupNeeded.
                    auto s = notInstalled();
                    s.sourceBinaryAvailable = false;
                    return s;
                }()),
     State::degraded, Diagnostic::appCopyIncomplete, Action::setUpOrRepair, "Needs Repair",
     "This copy is damaged. Reinstall Velunor.", "Set Up Protection", false, "Set Up Protection", false,
     "Turn Camera Privacy On", false, "Turn Microphone Privacy On", false, installDetail, "Needs repair",
     "exclamationmark.triangle.fill"},
    {"EmbeddedDaemonMissingWhileReachable", inputsWith(hold(0, false), true, installed(false)), State::degraded,
     Diagnostic::appCopyIncomplete, Action::setUpOrRepair, "Needs Repair", "This copy is damaged. Reinstall Velunor.",
     "Repair Protection", false, "Repair Protection", false, "Turn Camera Privacy On", false,
     "Turn Microphone Privacy On", false, reinstallDetail, "Needs repair", "exclamationmark.triangle.fill"},
    {"HeldWhileUnreachable", inputsWith(hold(2, false), false, installed()), State::recoveryNeeded,
     Diagnostic::helperUnavailable, Action::setUpOrRepair, "Recovery Needed",
     "Protection may be active but control is lost. Repair Protection to regain control.", "Repair Protection", true,
     "Repair Protection", true, "Turn Camera Privacy Off", true, "Turn Microphone Privacy On", false, reinstallDetail,
     "Camera on \u00B7 FaceTime HD Camera", "video.slash.fill"},
    {"HeldAndMutedWhileUnreachable", inputsWith(hold(1, true), false, installed()), State::recoveryNeeded,
     Diagnostic::helperUnavailable, Action::setUpOrRepair, "Recovery Needed",
     "Protection may be active but control is lost. Repair Protection to regain control.", "Repair Protection", true,
     "Repair Protection", true, "Turn Camera Privacy Off", true, "Turn Microphone Privacy Off", false, reinstallDetail,
     "Camera on, mic muted", "lock.fill"},
    {"MutedOnlyReachable", inputsWith(hold(0, true), true, installed()), State::activeProtection, Diagnostic::ready,
     Action::unmuteMicrophone, "Mic Muted", "Mic is muted. Camera privacy is available when you need it.",
     "Turn Microphone Back On", true, "Turn Camera Privacy On", true, "Turn Camera Privacy On", true,
     "Turn Microphone Privacy Off", true, reinstallDetail, "Mic muted", "mic.slash.fill"},
    {"HeldReachable", inputsWith(hold(1, false), true, installed()), State::activeProtection, Diagnostic::ready,
     Action::disableCameraPrivacy, "Protected", "Camera privacy is on. Turn off to restore access.",
     "Turn Camera Privacy Off", true, "Turn Camera Privacy Off", true, "Turn Camera Privacy Off", true,
     "Turn Microphone Privacy On", true, reinstallDetail, "Camera on \u00B7 FaceTime HD Camera", "video.slash.fill"},
    {"HeldAndMutedReachable", inputsWith(hold(1, true), true, installed()), State::activeProtection, Diagnostic::ready,
     Action::restoreAll, "Protected", "Camera privacy is on and mic is muted. Turn off to restore both.",
     "Restore Camera and Mic", true, "Turn Camera Privacy Off", true, "Turn Camera Privacy Off", true,
     "Turn Microphone Privacy Off", true, reinstallDetail, "Camera on, mic muted", "lock.fill"},
    {"UnauthorizedReachable", unauthorized(true), State::ready, Diagnostic::unauthorizedAppCopy,
     Action::enableCameraPrivacy, "Ready", "Ready. Turn on camera privacy or mute the microphone anytime.",
     "Turn Camera Privacy On", true, "Turn Camera Privacy On", true, "Turn Camera Privacy On", true,
     "Turn Microphone Privacy On", true, unauthorizedDetail, "Off", "camera.fill"},
    {"UnauthorizedUnreachable", unauthorized(false), State::degraded, Diagnostic::unauthorizedAppCopy,
     Action::setUpOrRepair, "Needs Repair",
     "This copy is unauthorized. Use a properly signed app to control protection.", "Repair Protection", true,
     "Repair Protection", true, "Turn Camera Privacy On", false, "Turn Microphone Privacy On", false,
     unauthorizedDetail, "Unauthorized copy", "exclamationmark.triangle.fill"},
    {"DisabledInLaunchd", inputsWith(hold(0, false), true, disabledInLaunchd()), State::degraded,
     Diagnostic::launchdStopped, Action::setUpOrRepair, "Needs Repair",
     "Service is installed but disabled. Repair Protection to re-enable it.", "Repair Protection", true,
     "Repair Protection", true, "Turn Camera Privacy On", false, "Turn Microphone Privacy On", false, reinstallDetail,
     "Needs repair", "exclamationmark.triangle.fill"},
    {"EarlierServiceAnswers", outdatedService(hold(0, false), true), State::degraded, Diagnostic::updateRequired,
     Action::setUpOrRepair, "Needs Repair", "Protection is outdated. Run Repair Protection to update.",
     "Repair Protection", true, "Repair Protection", true, "Turn Camera Privacy On", false,
     "Turn Microphone Privacy On", false, reinstallDetail, "Needs repair", "exclamationmark.triangle.fill"},
    {"EarlierServiceUnreachable", outdatedService(hold(0, false), false), State::degraded,
     Diagnostic::helperUnavailable, Action::setUpOrRepair, "Needs Repair",
     "Service is unresponsive. Repair Protection to restore control.", "Repair Protection", true, "Repair Protection",
     true, "Turn Camera Privacy On", false, "Turn Microphone Privacy On", false, reinstallDetail, "Needs repair",
     "exclamationmark.triangle.fill"},
    {"EarlierServiceHolds", outdatedService(hold(1, false), true), State::activeProtection,
     Diagnostic::updateRequired, Action::disableCameraPrivacy, "Protected",
     "Camera privacy is on. Turn off to restore access.", "Turn Camera Privacy Off", true, "Turn Camera Privacy Off",
     true, "Turn Camera Privacy Off", true, "Turn Microphone Privacy On", true, reinstallDetail,
     "Camera on \u00B7 FaceTime HD Camera", "video.slash.fill"},
    {"ReadyWithExternalCamera",
     inputsWith(hold(0, false), true, installed(), selectedCamera(CameraKind::externalUSB, "USB Camera")), State::ready,
     Diagnostic::ready, Action::enableCameraPrivacy, "Ready",
     "This camera isn't supported. Camera privacy requires the built-in Mac camera.", "Turn Camera Privacy On", false,
     "Turn Camera Privacy On", false, "Turn Camera Privacy On", false, "Turn Microphone Privacy On", true,
     reinstallDetail, "External camera not supported", "camera.fill"},
    {"ReadyWithoutCamera", inputsWith(hold(0, false), true, installed(), noCamera()), State::ready, Diagnostic::ready,
     Action::enableCameraPrivacy, "Ready", "No camera detected. Connect or select your built-in Mac camera.",
     "Turn Camera Privacy On", false, "Turn Camera Privacy On", false, "Turn Camera Privacy On", false,
     "Turn Microphone Privacy On", true, reinstallDetail, "No camera detected", "camera.fill"},
    {"BusyWhileReady", busy(inputsWith(hold(0, false), true, installed()), ProtectionSetupState::ready), State::ready,
     Diagnostic::ready, Action::enableCameraPrivacy, "Ready",
     "Ready. Turn on camera privacy or mute the microphone anytime.", "Turn Camera Privacy On", false,
     "Turn Camera Privacy On", false, "Turn Camera Privacy On", false, "Turn Microphone Privacy On", false,
     reinstallDetail, "Working...", "camera.fill"},
    {"BusyWhileSettingUp", busy(inputsWith(hold(0, false), false, notInstalled()), ProtectionSetupState::preparing),
     State::setupNeeded, Diagnostic::setupNeeded, Action::setUpOrRepair, "Setup Needed",
     "Install the local service to control camera privacy and microphone mute.", "Set Up Protection", false,
     "Set Up Protection", false, "Turn Camera Privacy On", false, "Turn Microphone Privacy On", false, installDetail,
     "Setting up...", "exclamationmark.triangle.fill"},
    {"BusyWhileHeld", busy(inputsWith(hold(1, false), true, installed()), ProtectionSetupState::ready),
     State::activeProtection, Diagnostic::ready, Action::disableCameraPrivacy, "Protected",
     "Camera privacy is on. Turn off to restore access.", "Turn Camera Privacy Off", false, "Turn Camera Privacy Off",
     false, "Turn Camera Privacy Off", false, "Turn Microphone Privacy On", false, reinstallDetail, "Working...",
     "video.slash.fill"},
};

// gtest calls this overload to print a parameter in failure messages, so a failing row is reported
// by its name rather than as a raw byte dump of the struct.
void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }

class StatusDerivationTest : public testing::TestWithParam<StatusCase> {};

// Builds one snapshot with the standard catalog and checks each derived field against the row. It
// then checks that the snapshot's copied flags match the inputs they were taken from.
TEST_P(StatusDerivationTest, DerivesStateTextsAndEnabledFlags) {
    const auto& c = GetParam();
    const auto s = makeProtectionStatusSnapshot(c.inputs, SymbolCatalog::standard());
    EXPECT_EQ(s.presentationState, c.state);
    EXPECT_EQ(s.protectionServiceDiagnostic, c.diagnostic);
    EXPECT_EQ(s.primaryAction, c.primaryAction);
    EXPECT_EQ(s.presentationBadgeText, c.badge);
    EXPECT_EQ(s.presentationDetailText, c.detail);
    EXPECT_EQ(s.primaryActionTitle, c.primaryTitle);
    EXPECT_EQ(s.primaryActionIsEnabled, c.primaryEnabled);
    EXPECT_EQ(s.menuPrimaryActionTitle, c.menuTitle);
    EXPECT_EQ(s.menuPrimaryActionEnabled, c.menuEnabled);
    EXPECT_EQ(s.cameraQuickActionTitle, c.cameraTitle);
    EXPECT_EQ(s.cameraQuickActionEnabled, c.cameraEnabled);
    EXPECT_EQ(s.microphoneActionTitle, c.microphoneTitle);
    EXPECT_EQ(s.microphoneQuickActionEnabled, c.microphoneEnabled);
    EXPECT_EQ(s.protectionActionDetailText, c.protectionDetail);
    EXPECT_EQ(s.statusText, c.statusText);
    EXPECT_EQ(s.statusSymbolName, c.statusSymbol);
    // The menu bar icon comes from a separate function, and it must agree with the snapshot's
    // statusSymbolName for the same inputs.
    EXPECT_EQ(menuBarSymbolName(c.inputs, SymbolCatalog::standard()), c.statusSymbol);

    // The free members follow the same rules, and the copies of the inputs are faithful.
    EXPECT_EQ(presentationState(c.inputs), c.state);
    // isAnyProtectionEnabled is checked as the OR of the two flags above, so a snapshot with only
    // the mic muted, as in MutedOnlyReachable, still counts as protected.
    EXPECT_EQ(protectionServiceDiagnostic(c.inputs), c.diagnostic);
    EXPECT_EQ(s.isBusy, c.inputs.isBusy);
    EXPECT_EQ(s.isPrivacyEnabled, isHolding(c.inputs.holdState));
    EXPECT_EQ(s.isMicMuted, c.inputs.holdState.micMuted);
    EXPECT_EQ(s.isAnyProtectionEnabled, s.isPrivacyEnabled || s.isMicMuted);
    EXPECT_EQ(s.helperSourceBinaryAvailable, c.inputs.installState.sourceBinaryAvailable);
    EXPECT_EQ(s.helperBinaryInstalled, c.inputs.installState.binaryInstalled);
    EXPECT_EQ(s.helperPlistInstalled, c.inputs.installState.plistInstalled);

    // Every symbol the model chooses exists in the shipped catalog.
    for (const auto& symbol :
         {s.presentationSymbolName, s.menuPrimaryActionSymbolName, s.primaryActionSymbolName, s.statusSymbolName})
        EXPECT_NE(symbol, missingSymbolName) << symbol;
}

// Test names come from each row's name field. gtest needs these to be unique and made only of
// letters, digits and underscores, which every name in statusCases is.
INSTANTIATE_TEST_SUITE_P(Cases, StatusDerivationTest, testing::ValuesIn(statusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A mode string of "holding" with zero holds must still read as ready, off and not private. The
// tests therefore require the hold count, not the mode text alone, to decide isHolding.
TEST(StatusDerivationTest, HoldingModeWithoutTargetsCountsAsOff) {
    auto state = hold(0, false);
    state.mode = "holding";
    const auto s = makeProtectionStatusSnapshot(inputsWith(state, true, installed()), SymbolCatalog::standard());
    EXPECT_EQ(s.presentationState, State::ready);
    EXPECT_FALSE(s.isPrivacyEnabled);
    EXPECT_EQ(s.statusText, "Off");
}

// With launchd reporting the job as not loaded, a helper that still answers yields ready even
// though the copy was assessed unauthorized. Clearing reachability on the same inputs then yields
// helperUnavailable, so reachability takes precedence over both other flags here.
TEST(StatusDerivationTest, NotLoadedButReachableReadsAsReadyEvenWhenAssessedUnauthorized) {
    auto inputs = unauthorized(true);
    inputs.installState.launchdLoaded = false;
    EXPECT_EQ(protectionServiceDiagnostic(inputs), Diagnostic::ready);
    inputs.helperReachable = false;
    EXPECT_EQ(protectionServiceDiagnostic(inputs), Diagnostic::helperUnavailable);
}

// Cameras that are detected but cannot be protected each get their own status line, separate from
// the external-USB and no-camera lines checked in the table rows.
TEST(StatusDerivationTest, StatusLineForCamerasThatCannotBeProtected) {
    const std::pair<DetectionResult, const char*> cases[] = {
        {selectedCamera(CameraKind::continuity), "Continuity Camera not supported"},
        {selectedCamera(CameraKind::unknown), "Unsupported camera path"},
        {unselectedCamera(), "This release supports built-in Mac camera only"},
    };
    for (const auto& [detection, text] : cases)
        EXPECT_EQ(makeProtectionStatusSnapshot(inputsWith(hold(0, false), true, installed(), detection),
                                               SymbolCatalog::standard())
                      .statusText,
                  text);
}

// unsupportedCameraText returns the camera's name for a selected built-in camera and an
// explanation for every other detection result, including none and an unselected one.
TEST(CameraHelpersTest, UnsupportedCameraTextBySelectedCamera) {
    const std::pair<DetectionResult, const char*> cases[] = {
        {noCamera(), "No camera detected"},
        {unselectedCamera(), "Only the built-in Mac camera is supported."},
        {selectedCamera(CameraKind::builtIn), "FaceTime HD Camera"},
        {selectedCamera(CameraKind::externalUSB), "External USB camera detected. Not supported in this release."},
        {selectedCamera(CameraKind::continuity), "Continuity Camera detected. Not supported in this release."},
        {selectedCamera(CameraKind::unknown), "Unsupported camera path. Only the built-in camera is supported."},
    };
    for (const auto& [detection, text] : cases) EXPECT_EQ(unsupportedCameraText(detection), text);
    EXPECT_TRUE(selectedBuiltInCamera(selectedCamera(CameraKind::builtIn)));
    EXPECT_FALSE(selectedBuiltInCamera(selectedCamera(CameraKind::externalUSB)));
    // Only selectedCameraID changes from a passing built-in result, yet the check now fails. This
    // shows that selectedBuiltInCamera depends on the selected ID and not only on the camera kind.
    auto dangling = selectedCamera(CameraKind::builtIn);
    dangling.selectedCameraID = "elsewhere";
    EXPECT_FALSE(selectedBuiltInCamera(dangling));
}

// --- Symbols

TEST(SymbolCatalogTest, FallsBackToTheSecondNameThenToTheQuestionMark) {
    // Tries the first name, then the second, then "questionmark.circle". For example,
    // "video.slash.fill" is absent, so the call falls to "camera.fill", and with both names absent
    // the result is the question mark.
    const SymbolCatalog catalog({"camera.fill", "questionmark.circle"});
    EXPECT_EQ(symbolName(catalog, "camera.fill", "video.fill"), "camera.fill");
    EXPECT_EQ(symbolName(catalog, "video.slash.fill", "camera.fill"), "camera.fill");
    EXPECT_EQ(symbolName(catalog, "lock.fill", "lock.shield.fill"), "questionmark.circle");
    // An empty catalog still yields "questionmark.circle" even though it does not list that name,
    // so the last fallback is returned without a catalog check.
    EXPECT_EQ(symbolName(SymbolCatalog({}), "camera.fill", "video.fill"), "questionmark.circle");
}

TEST(SymbolCatalogTest, SnapshotSymbolsFollowTheCatalog) {
    const auto heldAndMuted = inputsWith(hold(1, true), true, installed());
    const auto setup = inputsWith(hold(0, false), false, notInstalled());

    // A catalog without the snapshot's first-choice names, so every symbol here shows its
    // fallback. The held-and-muted status falls back to lock.fill, and the setup state falls back
    // to exclamationmark.triangle.
    const SymbolCatalog withoutPreferred(
        {"lock.shield.fill", "lock.fill", "exclamationmark.triangle", "wrench.and.screwdriver.fill"});
    auto s = makeProtectionStatusSnapshot(heldAndMuted, withoutPreferred);
    EXPECT_EQ(s.statusSymbolName, "lock.fill");
    EXPECT_EQ(s.presentationSymbolName, "lock.shield.fill");  // checkmark.shield.fill missing
    s = makeProtectionStatusSnapshot(setup, withoutPreferred);
    EXPECT_EQ(s.statusSymbolName, "exclamationmark.triangle");
    EXPECT_EQ(s.presentationSymbolName, "lock.fill");  // key.fill missing
    EXPECT_EQ(s.primaryActionSymbolName, "wrench.and.screwdriver.fill");

    // With nothing in the catalog, every symbol the snapshot picks collapses to the question mark,
    // whatever the state.
    const SymbolCatalog empty({});
    s = makeProtectionStatusSnapshot(heldAndMuted, empty);
    for (const auto& symbol :
         {s.presentationSymbolName, s.menuPrimaryActionSymbolName, s.primaryActionSymbolName, s.statusSymbolName})
        EXPECT_EQ(symbol, "questionmark.circle");
}

// Checks both directions between the standard catalog and the icon directory. Every catalog name
// must have a file containing an opening and closing svg tag, and every file's stem must be a
// catalog name, with the counts equal.
TEST(SymbolCatalogTest, EveryShippedNameHasAnIcon) {
    // VELUNOR_SOURCE_DIR must be defined by the build for this to compile, and it points the test
    // at the icons in the source tree.
    const std::filesystem::path directory = std::filesystem::path(VELUNOR_SOURCE_DIR) / "app/resources/symbols";
    for (const auto& name : SymbolCatalog::standard().names()) {
        std::ifstream file(SymbolCatalog::iconFile(directory, name));
        // ASSERT stops the test at the first missing file, so the read below never runs on a
        // stream that failed to open.
        ASSERT_TRUE(file) << name;
        // Reads the whole file into one string; the second iterator is default-constructed, which
        // marks end of stream.
        std::string text((std::istreambuf_iterator<char>(file)), {});
        EXPECT_NE(text.find("<svg"), std::string::npos) << name;
        EXPECT_NE(text.find("</svg>"), std::string::npos) << name;
    }
    // The reverse pass counts directory entries. A stray non-icon file would both fail contains()
    // and throw off the count comparison below.
    std::size_t icons = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        EXPECT_TRUE(SymbolCatalog::standard().contains(entry.path().stem().string())) << entry.path();
        ++icons;
    }
    EXPECT_EQ(icons, SymbolCatalog::standard().names().size());
}

}  // namespace

namespace {

// The export writes enum cases by their identifier, so each toString result must spell the case
// name exactly.
TEST(ProtectionTypesTest, CaseNamesAsTheDiagnosticsExportWritesThem) {
    EXPECT_EQ(toString(State::activeProtection), "activeProtection");
    EXPECT_EQ(toString(State::recoveryNeeded), "recoveryNeeded");
    EXPECT_EQ(toString(Diagnostic::unauthorizedAppCopy), "unauthorizedAppCopy");
    EXPECT_EQ(toString(Diagnostic::launchdStopped), "launchdStopped");
    EXPECT_EQ(toString(Action::unmuteMicrophone), "unmuteMicrophone");
    EXPECT_EQ(toString(ProtectionSetupState::needsAttention), "needsAttention");
    EXPECT_EQ(toString(ProtectionEvidenceTone::critical), "critical");
    EXPECT_EQ(protectionSetupStateFromString("preparing"), ProtectionSetupState::preparing);
    EXPECT_EQ(protectionPresentationStateFromString("degraded"), State::degraded);
    // Parsing is case-sensitive: "Preparing" with a capital letter gives an empty result rather
    // than the preparing case.
    EXPECT_FALSE(protectionSetupStateFromString("Preparing"));
}

}  // namespace
