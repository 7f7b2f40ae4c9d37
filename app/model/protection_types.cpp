/*
 * Holds the name tables for the protection enums and builds on them the string conversions, the
 * JSON form of evidence items, and the trust snapshot that is published before any is computed.
 * Each table pairs every case with the name the diagnostics export writes. A static_assert beside
 * each table stops the build when its rows and the enum's cases drift apart. toString and the
 * FromString readers use the same table, so a name read back is the one that was written.
 * initial() builds its snapshot once, on the first call, and returns the same reference
 * afterwards.
 */
#include "app/model/protection_types.h"

#include "shared/enum_names.h"

namespace velunor {

namespace {

using PS = ProtectionPresentationState;
// Rows follow the enum's declaration order. The assertion below demands one row per case in that
// order, so a new case needs its row here before the file compiles.
constexpr auto presentationStates = std::to_array<EnumNameRow<PS>>({
    {PS::setupNeeded, "setupNeeded"},
    {PS::ready, "ready"},
    {PS::activeProtection, "activeProtection"},
    {PS::degraded, "degraded"},
    {PS::recoveryNeeded, "recoveryNeeded"},
});
static_assert(coversEveryEnumerator(presentationStates),
              "presentationStates needs one row per ProtectionPresentationState, in case order");

using SD = ProtectionServiceDiagnostic;
constexpr auto diagnostics = std::to_array<EnumNameRow<SD>>({
    {SD::appCopyIncomplete, "appCopyIncomplete"},
    {SD::setupNeeded, "setupNeeded"},
    {SD::updateRequired, "updateRequired"},
    {SD::launchdStopped, "launchdStopped"},
    {SD::unauthorizedAppCopy, "unauthorizedAppCopy"},
    {SD::helperUnavailable, "helperUnavailable"},
    {SD::ready, "ready"},
});
static_assert(coversEveryEnumerator(diagnostics),
              "diagnostics needs one row per ProtectionServiceDiagnostic, in case order");

using PA = PrimaryControlAction;
constexpr auto primaryActions = std::to_array<EnumNameRow<PA>>({
    {PA::setUpOrRepair, "setUpOrRepair"},
    {PA::enableCameraPrivacy, "enableCameraPrivacy"},
    {PA::disableCameraPrivacy, "disableCameraPrivacy"},
    {PA::unmuteMicrophone, "unmuteMicrophone"},
    {PA::restoreAll, "restoreAll"},
});
static_assert(coversEveryEnumerator(primaryActions),
              "primaryActions needs one row per PrimaryControlAction, in case order");

using SS = ProtectionSetupState;
constexpr auto setupStates = std::to_array<EnumNameRow<SS>>({
    {SS::idle, "idle"},
    {SS::preparing, "preparing"},
    {SS::needsAttention, "needsAttention"},
    {SS::ready, "ready"},
});
static_assert(coversEveryEnumerator(setupStates), "setupStates needs one row per ProtectionSetupState, in case order");

using ET = ProtectionEvidenceTone;
constexpr auto tones = std::to_array<EnumNameRow<ET>>({
    {ET::neutral, "neutral"},
    {ET::good, "good"},
    {ET::warning, "warning"},
    {ET::critical, "critical"},
});
static_assert(coversEveryEnumerator(tones), "tones needs one row per ProtectionEvidenceTone, in case order");

}  // namespace

// Each overload looks its case up in its own table. A case and its export name share one row, so
// changing a name is a one-row edit in the table above.
std::string toString(ProtectionPresentationState value) { return enumName(presentationStates, value); }
std::string toString(ProtectionServiceDiagnostic value) { return enumName(diagnostics, value); }
std::string toString(PrimaryControlAction value) { return enumName(primaryActions, value); }
std::string toString(ProtectionSetupState value) { return enumName(setupStates, value); }
std::string toString(ProtectionEvidenceTone value) { return enumName(tones, value); }

// Only the presentation and setup states are read back from text; the other three enums are only
// written.
std::optional<ProtectionPresentationState> protectionPresentationStateFromString(std::string_view text) {
    return enumNamed(presentationStates, text);
}
std::optional<ProtectionSetupState> protectionSetupStateFromString(std::string_view text) {
    return enumNamed(setupStates, text);
}

nlohmann::json toJSON(ProtectionEvidenceTone tone) { return toString(tone); }

// The object has exactly these keys, plus detail when present. item.time is not written, so the
// exported value is whatever the item holds when passed in: empty for a last-verified item that
// shownEvidence has not yet formatted.
nlohmann::json toJSON(const ProtectionEvidenceItem& item) {
    nlohmann::json object = {
        {"id", item.id},
        {"label", item.label},
        {"value", item.value},
        {"systemName", item.systemName},
        {"tone", toString(item.tone)},
    };
    if (item.detail) object["detail"] = *item.detail;
    return object;
}

const ProtectionTrustSnapshot& ProtectionTrustSnapshot::initial() {
    // The lambda runs once, under the language's thread-safe initialization of function-local
    // statics. Fields not set here keep their member defaults: helper flags false, no
    // last-verified date and no evidence items.
    static const ProtectionTrustSnapshot value = [] {
        ProtectionTrustSnapshot snapshot;
        snapshot.presentationState = ProtectionPresentationState::setupNeeded;
        snapshot.serviceDiagnostic = ProtectionServiceDiagnostic::setupNeeded;
        snapshot.isAuthorizedAppCopy = true;
        snapshot.protectedTargetSummary = "No camera selected";
        snapshot.protectedTargetDetail = "Connect or select the built-in Mac camera to enable privacy.";
        snapshot.recoveryTitle = "Setup needed";
        snapshot.recoveryDetail = "Install the service before using camera privacy or mic mute.";
        snapshot.supportedDeviceSummary = "Built-in Mac camera only";
        snapshot.supportedDeviceDetail = "Only the built-in camera is supported.";
        snapshot.localControlStatement = "All controls run locally.";
        snapshot.serviceIntegrityTitle = "Not installed";
        snapshot.serviceIntegrityDetail = "Set up to enable camera privacy, mic mute, and automatic restore.";
        return snapshot;
    }();
    return value;
}

}  // namespace velunor
