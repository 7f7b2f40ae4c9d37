#include "app/model/protection_types.h"

#include <array>
#include <string_view>
#include <utility>

namespace velunor {

namespace {

template <typename Enum, std::size_t N>
std::string nameOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [candidate, name] : table)
        if (candidate == value) return std::string(name);
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> valueNamed(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [candidate, name] : table)
        if (name == text) return candidate;
    return std::nullopt;
}

using PS = ProtectionPresentationState;
constexpr std::array<std::pair<PS, std::string_view>, 5> presentationStates{{
    {PS::setupNeeded, "setupNeeded"},
    {PS::ready, "ready"},
    {PS::activeProtection, "activeProtection"},
    {PS::degraded, "degraded"},
    {PS::recoveryNeeded, "recoveryNeeded"},
}};

using SD = ProtectionServiceDiagnostic;
constexpr std::array<std::pair<SD, std::string_view>, 7> diagnostics{{
    {SD::appCopyIncomplete, "appCopyIncomplete"},
    {SD::setupNeeded, "setupNeeded"},
    {SD::updateRequired, "updateRequired"},
    {SD::launchdStopped, "launchdStopped"},
    {SD::unauthorizedAppCopy, "unauthorizedAppCopy"},
    {SD::helperUnavailable, "helperUnavailable"},
    {SD::ready, "ready"},
}};

using PA = PrimaryControlAction;
constexpr std::array<std::pair<PA, std::string_view>, 5> primaryActions{{
    {PA::setUpOrRepair, "setUpOrRepair"},
    {PA::enableCameraPrivacy, "enableCameraPrivacy"},
    {PA::disableCameraPrivacy, "disableCameraPrivacy"},
    {PA::unmuteMicrophone, "unmuteMicrophone"},
    {PA::restoreAll, "restoreAll"},
}};

using SS = ProtectionSetupState;
constexpr std::array<std::pair<SS, std::string_view>, 4> setupStates{{
    {SS::idle, "idle"},
    {SS::preparing, "preparing"},
    {SS::needsAttention, "needsAttention"},
    {SS::ready, "ready"},
}};

using ET = ProtectionEvidenceTone;
constexpr std::array<std::pair<ET, std::string_view>, 4> tones{{
    {ET::neutral, "neutral"},
    {ET::good, "good"},
    {ET::warning, "warning"},
    {ET::critical, "critical"},
}};

}  // namespace

std::string toString(ProtectionPresentationState value) { return nameOf(presentationStates, value); }
std::string toString(ProtectionServiceDiagnostic value) { return nameOf(diagnostics, value); }
std::string toString(PrimaryControlAction value) { return nameOf(primaryActions, value); }
std::string toString(ProtectionSetupState value) { return nameOf(setupStates, value); }
std::string toString(ProtectionEvidenceTone value) { return nameOf(tones, value); }

std::optional<ProtectionPresentationState> protectionPresentationStateFromString(std::string_view text) {
    return valueNamed(presentationStates, text);
}
std::optional<ProtectionSetupState> protectionSetupStateFromString(std::string_view text) {
    return valueNamed(setupStates, text);
}

nlohmann::json toJSON(ProtectionEvidenceTone tone) { return toString(tone); }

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
