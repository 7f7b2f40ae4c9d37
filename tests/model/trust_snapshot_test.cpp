/*
 * Checks makeTrustSnapshot, which turns one ProtectionTrustInputs value into evidence texts and
 * four evidence items. The inputs are made by first running the status derivation, so each trust
 * case pairs its state and diagnostic with the rest of the inputs. A table of TrustCase rows
 * drives a parameterized test that renders the items through a fixed-locale formatter. Further
 * tests check that every diagnostic has distinct service texts, that item symbols fall back
 * through the catalog, and the initial snapshot, the JSON form of an item, and locale-aware
 * absolute and relative date texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "app/model/protection_status.h"
#include "app/model/trust_snapshot.h"
#include "tests/model/model_fixtures.h"

using namespace velunor;
using namespace velunor::testing_fixtures;
using namespace std::chrono_literals;

namespace {

using State = ProtectionPresentationState;
using Diagnostic = ProtectionServiceDiagnostic;
using Tone = ProtectionEvidenceTone;

// A fixed instant at 9:15 UTC. Berlin is one hour ahead at that time of year, which is why the
// verified text reads 10:15 AM.
const Date verifiedAt = Date(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() + 9h + 15min);
// The formatter passed to shownEvidence in every table row, so the expected texts do not depend on
// the machine's locale or time zone.
const DateTextFormatter berlinEnglish("en_US", "Europe/Berlin");

// The trust inputs as the model builds them: state and diagnostic from the status derivation.
ProtectionTrustInputs trustInputs(HoldState holdState, bool reachable, LocalHelperInstallStatus install,
                                  DetectionResult detection, bool assessedUnauthorized = false,
                                  std::optional<Date> lastContact = verifiedAt) {
    // The status inputs are rebuilt from the same arguments so that the snapshot's presentation
    // state and diagnostic are the ones the status rules give for this case, not values chosen by
    // hand.
    ProtectionStatusInputs status;
    status.holdState = holdState;
    status.helperReachable = reachable;
    status.installState = install;
    status.detectionResult = detection;
    status.assessedUnauthorized = assessedUnauthorized;
    const auto snapshot = makeProtectionStatusSnapshot(status, SymbolCatalog::standard());

    ProtectionTrustInputs inputs;
    inputs.presentationState = snapshot.presentationState;
    inputs.diagnostic = snapshot.protectionServiceDiagnostic;
    inputs.installState = install;
    inputs.helperReachable = reachable;
    // Defaults to verifiedAt. Passing std::nullopt gives "Not verified" in the last-verified item,
    // as the NeverVerified row expects.
    inputs.lastSuccessfulHelperContactAt = lastContact;
    inputs.holdState = std::move(holdState);
    inputs.detectionResult = std::move(detection);
    // Now is set five minutes after the last contact, which is how the default rows get "5 min.
    // ago".
    inputs.now = verifiedAt + 5min;
    return inputs;
}

// Expected texts and tones for one case, in the same positional order the trustCases rows use.
struct TrustCase {
    const char* name;
    ProtectionTrustInputs inputs;
    const char* targetSummary;
    const char* targetDetail;
    Tone targetTone;
    const char* supportedSummary;
    const char* supportedDetail;
    const char* recoveryTitle;
    const char* recoveryDetail;
    const char* serviceTitle;
    Tone serviceTone;
    const char* authorizedValue;
    Tone authorizedTone;
    const char* verifiedValue;
    const char* verifiedDetail;
    Tone verifiedTone;
};

// The recovery detail most rows expect. The unauthorized rows replace it with a warning that
// repair does not help, and the unreachable-while-held row replaces it with a control-lost
// message.
constexpr const char* restoreNow =
    "Restore Camera and Mic Now for immediate access. Repair Protection to reload the service.";
// ICU writes a narrow no-break space before the day period.
constexpr const char* verifiedText = "Verified at Mar 1, 2026, 10:15\u202FAM.";

// Tones follow the inputs. For example, UnauthorizedCopy marks both the service and the authorized
// path as critical, and NeverVerified marks the service and the last-verified item as warning.
// Rows with a hold expect a good target tone, and rows without one expect neutral.
const TrustCase trustCases[] = {
    {"OneHoldOnBuiltInCamera", trustInputs(hold(1, false), true, installed(), selectedCamera(CameraKind::builtIn)),
     "FaceTime HD Camera", "1 active hold.", Tone::good, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Recovery available", restoreNow,
     "Ready", Tone::good, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
    {"ThreeHoldsOnBuiltInCamera", trustInputs(hold(3, false), true, installed(), selectedCamera(CameraKind::builtIn)),
     "FaceTime HD Camera", "3 active holds.", Tone::good, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Recovery available", restoreNow,
     "Ready", Tone::good, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
    {"HeldWithExternalCameraSelected",
     trustInputs(hold(1, false), true, installed(), selectedCamera(CameraKind::externalUSB, "USB Camera")),
     "USB Camera", "External USB camera detected. Not supported in this release.", Tone::good, "USB Camera",
     "External USB camera detected. Not supported in this release.", "Recovery available", restoreNow, "Ready",
     Tone::good, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
    {"MutedOnly", trustInputs(hold(0, true), true, installed(), selectedCamera(CameraKind::builtIn)),
     "Microphone input", "Camera off. Mic mute is still enforced.", Tone::good, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Recovery available", restoreNow,
     "Ready", Tone::good, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
    {"NeverVerified",
     trustInputs(hold(0, false), false, notInstalled(), selectedCamera(CameraKind::builtIn), false, std::nullopt),
     "FaceTime HD Camera", "Ready for camera privacy.", Tone::neutral, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Setup needed",
     "Install the service before using camera privacy or mic mute.", "Not installed", Tone::warning, "Verified",
     Tone::good, "Not verified", "Not verified in this session.", Tone::warning},
    {"UnauthorizedCopy", trustInputs(hold(0, false), true, installed(), selectedCamera(CameraKind::builtIn), true),
     "FaceTime HD Camera", "Ready for camera privacy.", Tone::neutral, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Recovery available",
     "Use an authorized app first. Repair won't fix an unauthorized copy.", "Unauthorized", Tone::critical, "Blocked",
     Tone::critical, "5 min. ago", verifiedText, Tone::neutral},
    {"UnauthorizedCopyUnreachable",
     trustInputs(hold(0, false), false, installed(), selectedCamera(CameraKind::builtIn), true), "FaceTime HD Camera",
     "Ready for camera privacy.", Tone::neutral, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Repair needed",
     "Use an authorized app first. Repair won't fix an unauthorized copy.", "Unauthorized", Tone::critical, "Blocked",
     Tone::critical, "5 min. ago", verifiedText, Tone::neutral},
    {"HeldWhileUnreachable", trustInputs(hold(1, false), false, installed(), selectedCamera(CameraKind::builtIn)),
     "FaceTime HD Camera", "1 active hold.", Tone::good, "FaceTime HD Camera",
     "Built-in camera path verified. USB and Continuity Camera not supported.", "Recovery required",
     "Control is lost but protection may still be active. Repair Protection to regain control.", "Unavailable",
     Tone::warning, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
    {"NoCameraAtAll", trustInputs(hold(0, false), true, installed(), noCamera()), "No camera selected",
     "Connect or select the built-in Mac camera to enable privacy.", Tone::neutral, "Built-in Mac camera only",
     "No camera detected. Only the built-in camera is supported.", "Recovery available", restoreNow, "Ready",
     Tone::good, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
    {"EmbeddedDaemonMissing", trustInputs(hold(0, false), true, installed(false), unselectedCamera()),
     "No camera selected", "Connect or select the built-in Mac camera to enable privacy.", Tone::neutral,
     "Built-in Mac camera only", "Only the built-in Mac camera is supported.", "Repair needed", restoreNow,
     "Incomplete copy", Tone::critical, "Verified", Tone::good, "5 min. ago", verifiedText, Tone::neutral},
};

// Prints only the case name in failure messages instead of dumping the struct.
void PrintTo(const TrustCase& row, std::ostream* out) { *out << row.name; }

class TrustSnapshotTest : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustSnapshotTest, DerivesEvidence) {
    const auto& c = GetParam();
    const auto t = makeTrustSnapshot(c.inputs, SymbolCatalog::standard());
    // These first checks confirm the snapshot copies its inputs. isAuthorizedAppCopy is true for
    // every diagnostic except unauthorizedAppCopy, and helperInstalled requires both the binary
    // and the plist.
    EXPECT_EQ(t.presentationState, c.inputs.presentationState);
    EXPECT_EQ(t.serviceDiagnostic, c.inputs.diagnostic);
    EXPECT_EQ(t.isAuthorizedAppCopy, c.inputs.diagnostic != Diagnostic::unauthorizedAppCopy);
    EXPECT_EQ(t.helperInstalled, c.inputs.installState.binaryInstalled && c.inputs.installState.plistInstalled);
    EXPECT_EQ(t.helperReachable, c.inputs.helperReachable);
    EXPECT_EQ(t.lastVerifiedAt, c.inputs.lastSuccessfulHelperContactAt);
    EXPECT_EQ(t.protectedTargetSummary, c.targetSummary);
    EXPECT_EQ(t.protectedTargetDetail, c.targetDetail);
    EXPECT_EQ(t.supportedDeviceSummary, c.supportedSummary);
    EXPECT_EQ(t.supportedDeviceDetail, c.supportedDetail);
    EXPECT_EQ(t.recoveryTitle, c.recoveryTitle);
    EXPECT_EQ(t.recoveryDetail, c.recoveryDetail);
    EXPECT_EQ(t.serviceIntegrityTitle, c.serviceTitle);
    EXPECT_EQ(t.localControlStatement, "All controls run locally. No cloud or remote enforcement.");

    // ASSERT rather than EXPECT, so a wrong count ends the test before shown[0] through shown[3]
    // are indexed.
    ASSERT_EQ(t.evidenceItems.size(), 4u);
    // shownEvidence renders the items with the Berlin English formatter. The checks below depend
    // on the fixed order: service integrity, authorized path, last verified, protected target.
    const auto shown = shownEvidence(t.evidenceItems, berlinEnglish);
    const auto& service = shown[0];
    const auto& path = shown[1];
    const auto& verified = shown[2];
    const auto& target = shown[3];
    EXPECT_EQ(service.id, "service-integrity");
    EXPECT_EQ(service.value, c.serviceTitle);
    EXPECT_EQ(service.detail, t.serviceIntegrityDetail);
    EXPECT_EQ(service.tone, c.serviceTone);
    EXPECT_EQ(path.id, "authorized-path");
    EXPECT_EQ(path.value, c.authorizedValue);
    EXPECT_EQ(path.tone, c.authorizedTone);
    EXPECT_EQ(verified.id, "last-verified");
    EXPECT_EQ(verified.value, c.verifiedValue);
    EXPECT_EQ(verified.detail, c.verifiedDetail);
    EXPECT_EQ(verified.tone, c.verifiedTone);
    EXPECT_EQ(verified.systemName, "clock.badge.checkmark.fill");
    EXPECT_EQ(target.id, "protected-target");
    EXPECT_EQ(target.value, c.targetSummary);
    EXPECT_EQ(target.detail, c.targetDetail);
    EXPECT_EQ(target.tone, c.targetTone);
    EXPECT_EQ(target.systemName, "camera.macro.circle.fill");

    // The service icon is a seal only for ready and activeProtection; every other state shows the
    // warning shield.
    const bool good = t.presentationState == State::ready || t.presentationState == State::activeProtection;
    EXPECT_EQ(service.systemName, good ? "checkmark.seal.fill" : "exclamationmark.shield.fill");
    EXPECT_EQ(path.systemName, t.isAuthorizedAppCopy ? "lock.shield.fill" : "xmark.shield.fill");
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustSnapshotTest, testing::ValuesIn(trustCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every diagnostic has a title and a detail of its own: a diagnostic without a row, or with an empty
// or borrowed text, would show the user another diagnostic's words or none. The wording is the
// product's; the cases above show it where it appears.
TEST(TrustSnapshotTexts, ServiceTextsForEveryDiagnostic) {
    // Maps each text to the first diagnostic that used it. emplace refuses a duplicate and returns
    // the existing entry, so a failure message can name both diagnostics that share the text.
    std::map<std::string, std::string> titles, details;  // text -> the diagnostic that has it
    bool sawLast = false;
    // The cases in order, up to the first value the names table does not name.
    for (int value = 0; value < 64 && !toString(static_cast<Diagnostic>(value)).empty(); ++value) {
        const auto diagnostic = static_cast<Diagnostic>(value);
        const auto name = toString(diagnostic);
        const auto title = serviceStatusShortText(diagnostic);
        const auto detail = serviceDetailText(diagnostic);
        EXPECT_FALSE(title.empty()) << name;
        EXPECT_FALSE(detail.empty()) << name;
        const auto [sameTitle, newTitle] = titles.emplace(title, name);
        EXPECT_TRUE(newTitle) << name << " shows the title of " << sameTitle->second << ": " << title;
        const auto [sameDetail, newDetail] = details.emplace(detail, name);
        EXPECT_TRUE(newDetail) << name << " shows the detail of " << sameDetail->second << ": " << detail;
        // Requires the walk to reach ready, so a gap in the name table that ended the loop early
        // fails the test instead of passing with only some cases checked.
        sawLast = sawLast || diagnostic == Diagnostic::ready;
    }
    EXPECT_TRUE(sawLast);
}

// The catalog holds only each item's second-choice names, except for the target, which has none.
// The first three items therefore show their fallbacks, and the fourth falls through to the
// question mark.
TEST(TrustSnapshotTexts, SymbolsFallBackWhenTheCatalogLacksThem) {
    const auto inputs = trustInputs(hold(0, false), true, installed(), selectedCamera(CameraKind::builtIn), true);
    const auto t =
        makeTrustSnapshot(inputs, SymbolCatalog({"checkmark.shield.fill", "xmark.octagon.fill", "clock.fill"}));
    EXPECT_EQ(t.evidenceItems[0].systemName, "checkmark.shield.fill");
    EXPECT_EQ(t.evidenceItems[1].systemName, "xmark.octagon.fill");
    EXPECT_EQ(t.evidenceItems[2].systemName, "clock.fill");
    EXPECT_EQ(t.evidenceItems[3].systemName, "questionmark.circle");
}

// The initial snapshot reads as not set up, with the app copy treated as authorized. All helper
// flags are false, there is no verification time, and there are no evidence items.
TEST(TrustSnapshotTexts, InitialValue) {
    const auto& initial = ProtectionTrustSnapshot::initial();
    EXPECT_EQ(initial.presentationState, State::setupNeeded);
    EXPECT_EQ(initial.serviceDiagnostic, Diagnostic::setupNeeded);
    EXPECT_TRUE(initial.isAuthorizedAppCopy);
    EXPECT_FALSE(initial.helperInstalled || initial.helperCurrent || initial.launchdLoaded || initial.helperReachable);
    EXPECT_FALSE(initial.lastVerifiedAt);
    // The initial local-control statement is shorter than the one makeTrustSnapshot produces, so
    // the two are checked separately.
    EXPECT_EQ(initial.localControlStatement, "All controls run locally.");
    EXPECT_EQ(initial.serviceIntegrityTitle, "Not installed");
    EXPECT_EQ(initial.supportedDeviceDetail, "Only the built-in camera is supported.");
    EXPECT_TRUE(initial.evidenceItems.empty());
}

// Both optional fields are nullopt, and the expected JSON leaves both out rather than writing
// null. The remaining keys appear in alphabetical order.
TEST(TrustSnapshotTexts, EvidenceItemJSONLeavesOutAnAbsentDetail) {
    ProtectionEvidenceItem item{"last-verified", "Last verified", "Not verified", std::nullopt,
                                "clock.fill",    Tone::warning,   std::nullopt};
    EXPECT_EQ(
        toJSON(item).dump(),
        R"({"id":"last-verified","label":"Last verified","systemName":"clock.fill","tone":"warning","value":"Not verified"})");
    // Setting the detail adds the key with exactly that text.
    item.detail = "Not verified in this session.";
    EXPECT_EQ(toJSON(item)["detail"], "Not verified in this session.");
}

// Each formatter holds its own locale and time zone. The same instant shows as 10:15 in Berlin and
// 4:15 AM in New York, five hours behind UTC at that time of year.
TEST(DateTexts, LocaleAndTimeZoneAreInjectable) {
    const DateTextFormatter berlinGerman("de_DE", "Europe/Berlin");
    const DateTextFormatter newYork("en_US", "America/New_York");
    EXPECT_EQ(berlinGerman.mediumDateShortTime(verifiedAt), "01.03.2026, 10:15");
    EXPECT_EQ(newYork.mediumDateShortTime(verifiedAt), "Mar 1, 2026, 4:15\u202FAM");
    EXPECT_EQ(verifiedAtText(verifiedAt, berlinGerman), "Verified at 01.03.2026, 10:15.");
    // The formatter made for the first text serves the next ones, and copies.
    const DateTextFormatter copy = newYork;
    EXPECT_EQ(copy.mediumDateShortTime(verifiedAt + 24h + 1min), "Mar 2, 2026, 4:16 AM");

    // Each entry gives an offset from verifiedAt with its expected English and German text. For
    // example, 3 hr 59 min back reads "3 hr. ago", so hours are not rounded up to 4. 50 hours
    // reads "2 days ago", and a time 30 seconds ahead reads as a future "in 30 sec.".
    const std::tuple<Date, const char*, const char*> relative[] = {
        {verifiedAt - 5min, "5 min. ago", "vor 5 Min."},      {verifiedAt - 50h, "2 days ago", "vor 2 Tagen"},
        {verifiedAt - 3h - 59min, "3 hr. ago", "vor 3 Std."}, {verifiedAt - 400 * 24h, "1 yr. ago", "vor 1 Jahr"},
        {verifiedAt + 30s, "in 30 sec.", "in 30 Sek."},
    };
    // The second argument is the reference time, so each date is measured against verifiedAt
    // rather than the current clock.
    for (const auto& [date, english, german] : relative) {
        EXPECT_EQ(berlinEnglish.relativeText(date, verifiedAt), english);
        EXPECT_EQ(berlinGerman.relativeText(date, verifiedAt), german);
    }
}

}  // namespace
