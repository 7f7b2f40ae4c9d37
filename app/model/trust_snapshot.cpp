/*
 * Builds the trust snapshot from inputs the model has already worked out: the presentation state,
 * the service diagnostic, install facts, hold state and camera detection. Per-diagnostic texts and
 * tones come from one compile-time table, whose coverage and distinct wording are checked by
 * static_asserts. makeTrustSnapshot fills the summary fields first and then builds four evidence
 * items in a fixed order from those fields, so the fields must be set before the items. Items that
 * carry a time get their date texts only later, when shownEvidence formats them.
 */
#include "app/model/trust_snapshot.h"

#include <array>
#include <string_view>

#include "app/model/protection_status.h"
#include "shared/enum_names.h"
#include "system/camera_detection_engine.h"

namespace velunor {

namespace {

using State = ProtectionPresentationState;
using Diagnostic = ProtectionServiceDiagnostic;
using Tone = ProtectionEvidenceTone;

struct ServiceRow {
    Diagnostic diagnostic;
    std::string_view shortText;
    std::string_view detailText;
    Tone tone;
};

// One row per diagnostic, in case order. serviceRow scans the table for the match, so a lookup
// takes at most seven comparisons.
constexpr auto serviceRows = std::to_array<ServiceRow>({
    {Diagnostic::appCopyIncomplete, "Incomplete copy", "Missing embedded service. Reinstall Velunor.", Tone::critical},
    {Diagnostic::setupNeeded, "Not installed", "Set up to enable camera privacy, mic mute, and automatic restore.",
     Tone::warning},
    {Diagnostic::updateRequired, "Update required", "A newer service is available. Run Repair Protection.",
     Tone::warning},
    {Diagnostic::launchdStopped, "Disabled", "Service is disabled. Repair Protection to re-enable.", Tone::warning},
    {Diagnostic::unauthorizedAppCopy, "Unauthorized",
     "Service is running but this copy isn't authorized to control it.", Tone::critical},
    {Diagnostic::helperUnavailable, "Unavailable", "Service is unhealthy. Repair Protection to restore.",
     Tone::warning},
    {Diagnostic::ready, "Ready", "Service is healthy.", Tone::good},
});
static_assert(coversEveryEnumerator(serviceRows, &ServiceRow::diagnostic),
              "serviceRows needs one row per ProtectionServiceDiagnostic, in case order");

// Two diagnostics that read alike would leave the user unable to tell them apart.
constexpr bool textsFilledAndDistinct(std::string_view ServiceRow::*text) {
    // Each row is compared only with the rows before it, so every pair is checked once: with seven
    // rows that is 21 comparisons, all at compile time.
    for (std::size_t i = 0; i < serviceRows.size(); ++i) {
        if ((serviceRows[i].*text).empty()) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (serviceRows[i].*text == serviceRows[j].*text) return false;
    }
    return true;
}
static_assert(textsFilledAndDistinct(&ServiceRow::shortText) && textsFilledAndDistinct(&ServiceRow::detailText),
              "every diagnostic needs texts of its own");

const ServiceRow& serviceRow(Diagnostic diagnostic) {
    for (const auto& row : serviceRows)
        if (row.diagnostic == diagnostic) return row;
    return serviceRows[5];  // not reached: every diagnostic has a row
}

}  // namespace

std::string serviceStatusShortText(Diagnostic diagnostic) { return std::string(serviceRow(diagnostic).shortText); }
std::string serviceDetailText(Diagnostic diagnostic) { return std::string(serviceRow(diagnostic).detailText); }
ProtectionEvidenceTone serviceTone(Diagnostic diagnostic) { return serviceRow(diagnostic).tone; }

// Only an unauthorized copy gets its own advice, since its text says repair does not help it;
// every other diagnostic shares the restore-or-repair text.
std::string recoveryText(Diagnostic diagnostic) {
    if (diagnostic == Diagnostic::unauthorizedAppCopy)
        return "Use an authorized app first. Repair won't fix an unauthorized copy.";
    return "Restore Camera and Mic Now for immediate access. Repair Protection to reload the service.";
}

ProtectionTrustSnapshot makeTrustSnapshot(const ProtectionTrustInputs& inputs, const SymbolCatalog& catalog) {
    // held needs both the holding mode and at least one target, so a holding mode with an empty
    // target list counts as not held.
    const bool held = isHolding(inputs.holdState);
    const bool muted = inputs.holdState.micMuted;
    const auto selected = CameraDetectionEngine::selectedCamera(inputs.detectionResult);
    const bool selectedIsBuiltIn = selected && selected->kind == CameraKind::builtIn;
    const Diagnostic diagnostic = inputs.diagnostic;
    const State state = inputs.presentationState;

    ProtectionTrustSnapshot t;
    t.presentationState = state;
    t.serviceDiagnostic = diagnostic;
    t.isAuthorizedAppCopy = diagnostic != Diagnostic::unauthorizedAppCopy;
    // Installed means both the binary and the plist are present; either one alone reads as not
    // installed.
    t.helperInstalled = inputs.installState.binaryInstalled && inputs.installState.plistInstalled;
    t.helperCurrent = inputs.installState.binaryCurrent;
    t.launchdLoaded = inputs.installState.launchdLoaded;
    t.helperReachable = inputs.helperReachable;
    t.lastVerifiedAt = inputs.lastSuccessfulHelperContactAt;

    // The first match wins: a hold on the built-in camera, then mic mute, then any selected
    // camera, then no camera. With two held targets the detail reads "2 active holds."; with one,
    // "1 active hold.". A hold while a non-built-in camera is selected and the mic is unmuted
    // falls to the third branch, which shows why that camera is unsupported.
    if (held && selectedIsBuiltIn) {
        const auto count = inputs.holdState.heldTargets.size();
        t.protectedTargetSummary = selected->localizedName;
        t.protectedTargetDetail = std::to_string(count) + " active hold" + (count == 1 ? "" : "s") + ".";
    } else if (muted) {
        t.protectedTargetSummary = "Microphone input";
        t.protectedTargetDetail = "Camera off. Mic mute is still enforced.";
    } else if (selected) {
        t.protectedTargetSummary = selected->localizedName;
        t.protectedTargetDetail =
            selectedIsBuiltIn ? "Ready for camera privacy." : unsupportedCameraText(inputs.detectionResult);
    } else {
        t.protectedTargetSummary = "No camera selected";
        t.protectedTargetDetail = "Connect or select the built-in Mac camera to enable privacy.";
    }

    t.supportedDeviceSummary = selected ? selected->localizedName : "Built-in Mac camera only";
    // An empty camera list takes precedence over the selection check. When cameras are present but
    // no built-in camera is selected, including when nothing is selected, the unsupported text is
    // shown.
    if (inputs.detectionResult.cameras.empty())
        t.supportedDeviceDetail = "No camera detected. Only the built-in camera is supported.";
    else if (selectedIsBuiltIn)
        t.supportedDeviceDetail = "Built-in camera path verified. USB and Continuity Camera not supported.";
    else
        t.supportedDeviceDetail = unsupportedCameraText(inputs.detectionResult);

    // Ready and active protection share a title; their detail still depends on the diagnostic
    // through recoveryText.
    switch (state) {
        case State::setupNeeded:
            t.recoveryTitle = "Setup needed";
            t.recoveryDetail = "Install the service before using camera privacy or mic mute.";
            break;
        case State::ready:
        case State::activeProtection:
            t.recoveryTitle = "Recovery available";
            t.recoveryDetail = recoveryText(diagnostic);
            break;
        case State::degraded:
            t.recoveryTitle = "Repair needed";
            t.recoveryDetail = recoveryText(diagnostic);
            break;
        case State::recoveryNeeded:
            t.recoveryTitle = "Recovery required";
            t.recoveryDetail =
                "Control is lost but protection may still be active. Repair Protection to regain control.";
            break;
    }

    t.localControlStatement = "All controls run locally. No cloud or remote enforcement.";
    t.serviceIntegrityTitle = serviceStatusShortText(diagnostic);
    t.serviceIntegrityDetail = serviceDetailText(diagnostic);

    // The icon follows the presentation state while the tone follows the diagnostic, so the two
    // are set independently of each other.
    const bool serviceGood = state == State::ready || state == State::activeProtection;
    t.evidenceItems.push_back({
        "service-integrity",
        "Service integrity",
        t.serviceIntegrityTitle,
        t.serviceIntegrityDetail,
        serviceGood ? symbolName(catalog, "checkmark.seal.fill", "checkmark.shield.fill")
                    : symbolName(catalog, "exclamationmark.shield.fill", "wrench.and.screwdriver.fill"),
        serviceTone(diagnostic),
        std::nullopt,
    });

    // blocked mirrors isAuthorizedAppCopy, which is false only for the unauthorizedAppCopy
    // diagnostic.
    const bool blocked = !t.isAuthorizedAppCopy;
    t.evidenceItems.push_back({
        "authorized-path",
        "Authorized control path",
        blocked ? "Blocked" : "Verified",
        blocked ? "This app isn't authorized to control the service." : "This app matches the installed service.",
        blocked ? symbolName(catalog, "xmark.shield.fill", "xmark.octagon.fill")
                : symbolName(catalog, "lock.shield.fill", "lock.fill"),
        blocked ? Tone::critical : Tone::good,
        std::nullopt,
    });

    // With a date, the value stays empty and the detail absent until shownEvidence fills both from
    // time. The elapsed time is measured against inputs.now, so it is fixed when the snapshot is
    // made, not when it is shown.
    const auto& verified = inputs.lastSuccessfulHelperContactAt;
    t.evidenceItems.push_back({
        "last-verified",
        "Last verified",
        verified ? std::string() : "Not verified",
        verified ? std::nullopt : std::optional<std::string>("Not verified in this session."),
        symbolName(catalog, "clock.badge.checkmark.fill", "clock.fill"),
        verified ? Tone::neutral : Tone::warning,
        verified ? std::optional(EvidenceTime{*verified, RelativeTime::between(*verified, inputs.now)}) : std::nullopt,
    });

    // The tone turns good for either camera privacy or mic mute alone. The summary and detail come
    // from the target fields set above.
    t.evidenceItems.push_back({
        "protected-target",
        "Protected target",
        t.protectedTargetSummary,
        t.protectedTargetDetail,
        symbolName(catalog, "camera.macro.circle.fill", "camera.fill"),
        isProtecting(inputs.holdState) ? Tone::good : Tone::neutral,
        std::nullopt,
    });
    return t;
}

// Works on the vector passed by value and returns it; items without a time pass through unchanged.
// Of the items makeTrustSnapshot builds, only last-verified can carry a time.
std::vector<ProtectionEvidenceItem> shownEvidence(std::vector<ProtectionEvidenceItem> items,
                                                  const DateTextFormatter& dates) {
    for (auto& item : items) {
        if (!item.time) continue;
        item.value = dates.relativeText(item.time->beforeSnapshot, item.time->at);
        item.detail = verifiedAtText(item.time->at, dates);
    }
    return items;
}

}  // namespace velunor
