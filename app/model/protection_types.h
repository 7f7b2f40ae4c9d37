// What the protection model publishes: the status snapshot the menu and settings show, and the
// trust snapshot with its evidence items.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/model/date_texts.h"
#include "shared/protocol_models.h"

namespace velunor {

enum class ProtectionPresentationState { setupNeeded, ready, activeProtection, degraded, recoveryNeeded };
enum class ProtectionServiceDiagnostic {
    appCopyIncomplete,
    setupNeeded,
    updateRequired,
    launchdStopped,
    unauthorizedAppCopy,
    helperUnavailable,
    ready,
};
enum class PrimaryControlAction {
    setUpOrRepair,
    enableCameraPrivacy,
    disableCameraPrivacy,
    unmuteMicrophone,
    restoreAll
};
// What the menu's camera tile does: one decision gives both the tile's face and what a press performs.
enum class MenuPrimaryAction { turnCameraPrivacyOn, turnCameraPrivacyOff, repairProtection };
enum class ProtectionSetupState { idle, preparing, needsAttention, ready };
enum class ProtectionEvidenceTone { neutral, good, warning, critical };

// Case names, as the diagnostics export writes them.
std::string toString(ProtectionPresentationState value);
std::string toString(ProtectionServiceDiagnostic value);
std::string toString(PrimaryControlAction value);
std::string toString(ProtectionSetupState value);
std::string toString(ProtectionEvidenceTone value);
std::optional<ProtectionPresentationState> protectionPresentationStateFromString(std::string_view text);
std::optional<ProtectionSetupState> protectionSetupStateFromString(std::string_view text);

struct ProtectionStatusSnapshot {
    ProtectionPresentationState presentationState = ProtectionPresentationState::setupNeeded;
    ProtectionServiceDiagnostic protectionServiceDiagnostic = ProtectionServiceDiagnostic::setupNeeded;
    PrimaryControlAction primaryAction = PrimaryControlAction::setUpOrRepair;
    std::string presentationBadgeText;
    std::string presentationTitleText;
    std::string presentationDetailText;
    std::string presentationSymbolName;
    MenuPrimaryAction menuPrimaryAction = MenuPrimaryAction::repairProtection;
    std::string menuPrimaryActionTitle;
    std::string menuPrimaryActionDetailText;
    std::string menuPrimaryActionSymbolName;
    bool menuPrimaryActionEnabled = false;
    std::string primaryActionTitle;
    std::string primaryActionDetailText;
    std::string primaryActionSymbolName;
    bool primaryActionIsEnabled = false;
    std::string microphoneActionTitle;
    std::string microphoneActionDetailText;
    bool microphoneQuickActionEnabled = false;
    std::string cameraQuickActionTitle;
    bool cameraQuickActionEnabled = false;
    std::string protectionActionTitle;
    std::string protectionActionDetailText;
    std::string statusText;
    std::string statusSymbolName;
    bool isBusy = false;
    bool isPrivacyEnabled = false;
    bool isMicMuted = false;
    bool isAnyProtectionEnabled = false;
    bool helperSourceBinaryAvailable = false;
    bool helperBinaryInstalled = false;
    bool helperPlistInstalled = false;

    bool operator==(const ProtectionStatusSnapshot&) const = default;
};

// A time an evidence item states, and how long before the snapshot it was. An item that carries one
// gets its value and detail only when it is shown (shownEvidence): the date texts bring megabytes
// of locale data into the process, for a block that most people never open.
struct EvidenceTime {
    Date at;
    RelativeTime beforeSnapshot;

    bool operator==(const EvidenceTime&) const = default;
};

struct ProtectionEvidenceItem {
    std::string id;
    std::string label;
    std::string value;
    std::optional<std::string> detail;
    std::string systemName;
    ProtectionEvidenceTone tone = ProtectionEvidenceTone::neutral;
    std::optional<EvidenceTime> time;

    bool operator==(const ProtectionEvidenceItem&) const = default;
};

// Keys are the field names; an absent detail is left out; the tone is its case name.
nlohmann::json toJSON(const ProtectionEvidenceItem& item);
nlohmann::json toJSON(ProtectionEvidenceTone tone);

struct ProtectionTrustSnapshot {
    ProtectionPresentationState presentationState = ProtectionPresentationState::setupNeeded;
    ProtectionServiceDiagnostic serviceDiagnostic = ProtectionServiceDiagnostic::setupNeeded;
    bool isAuthorizedAppCopy = true;
    bool helperInstalled = false;
    bool helperCurrent = false;
    bool launchdLoaded = false;
    bool helperReachable = false;
    std::optional<Date> lastVerifiedAt;
    std::string protectedTargetSummary;
    std::string protectedTargetDetail;
    std::string recoveryTitle;
    std::string recoveryDetail;
    std::string supportedDeviceSummary;
    std::string supportedDeviceDetail;
    std::string localControlStatement;
    std::string serviceIntegrityTitle;
    std::string serviceIntegrityDetail;
    std::vector<ProtectionEvidenceItem> evidenceItems;

    // The published value before the model computes its first snapshot.
    static const ProtectionTrustSnapshot& initial();
    bool operator==(const ProtectionTrustSnapshot&) const = default;
};

// Single-flight bookkeeping of the model's refresh.
struct RefreshExecutionState {
    bool inFlight = false;
    bool pending = false;
    bool operator==(const RefreshExecutionState&) const = default;
};

// Camera privacy is on only while the daemon holds at least one target.
inline bool isHolding(const HoldState& state) { return state.mode == "holding" && !state.heldTargets.empty(); }
// Camera privacy on or the microphone muted: unlike holdsOrMutes, a state listing held targets under
// another mode counts as off.
inline bool isProtecting(const HoldState& state) { return isHolding(state) || state.micMuted; }

}  // namespace velunor
