/*
 * Derives everything the UI shows about protection from a ProtectionStatusInputs: a presentation
 * state, a service diagnostic, a menu-bar symbol, and a full ProtectionStatusSnapshot of texts,
 * symbols and enabled flags. presentationState and protectionServiceDiagnostic are separate
 * ordered checks over install state, reachability, hold state and the outdated and unauthorized
 * flags. makeProtectionStatusSnapshot calls both, condenses the inputs into Facts once for the
 * text helpers, and builds one Face per action, so the panel's primary action and the menu's main
 * button read alike. Every function here depends only on its arguments, and each symbol name goes
 * through the SymbolCatalog with a fallback.
 */
#include "app/model/protection_status.h"

#include "system/camera_detection_engine.h"

namespace velunor {

namespace {

using State = ProtectionPresentationState;
using Diagnostic = ProtectionServiceDiagnostic;

// A condensed view of the inputs that the text helpers branch on. installed requires both the
// binary and the plist.
struct Facts {
    bool held;
    bool muted;
    bool reachable;
    bool installed;
    std::size_t cameras;
    std::optional<CameraInfo> selected;         // any kind
    std::optional<CameraInfo> selectedBuiltIn;  // sel
};

// The braces below initialise Facts by position, and most of its fields are bool. Reordering the
// struct's fields would therefore silently rebind these values without a compile error.
Facts factsOf(const ProtectionStatusInputs& inputs) {
    const auto& install = inputs.installState;
    return Facts{
        isHolding(inputs.holdState),
        inputs.holdState.micMuted,
        inputs.helperReachable,
        install.binaryInstalled && install.plistInstalled,
        inputs.detectionResult.cameras.size(),
        CameraDetectionEngine::selectedCamera(inputs.detectionResult),
        selectedBuiltInCamera(inputs.detectionResult),
    };
}

// Checks run in order: no cameras, then a selected built-in camera. Any other case, including
// cameras present with none selected, gets the built-in-only message.
std::string cameraOnDetail(const Facts& facts) {
    if (facts.cameras == 0) return "No camera detected.";
    if (facts.selectedBuiltIn) return "Pause camera access.";
    return "Only the built-in Mac camera is supported.";
}

std::string readyDetail(const Facts& facts) {
    if (facts.cameras == 0) return "No camera detected. Connect or select your built-in Mac camera.";
    if (facts.selectedBuiltIn) return "Ready. Turn on camera privacy or mute the microphone anytime.";
    return "This camera isn't supported. Camera privacy requires the built-in Mac camera.";
}

// Only the four listed diagnostics get their own text. Any other diagnostic, such as
// helperUnavailable, falls to the unresponsive message. For example, a loaded service with an
// unreachable helper takes that default.
std::string degradedDetail(Diagnostic diagnostic) {
    switch (diagnostic) {
        case Diagnostic::appCopyIncomplete: return "This copy is damaged. Reinstall Velunor.";
        case Diagnostic::updateRequired: return "Protection is outdated. Run Repair Protection to update.";
        case Diagnostic::launchdStopped: return "Service is installed but disabled. Repair Protection to re-enable it.";
        case Diagnostic::unauthorizedAppCopy:
            return "This copy is unauthorized. Use a properly signed app to control protection.";
        default: return "Service is unresponsive. Repair Protection to restore control.";
    }
}

// Checks run in priority order: busy, then hold and mute, then state, then camera facts. If a hold
// is active without a built-in selection, the hold checks are passed over. Held, not muted, an
// external USB camera selected and state activeProtection therefore reaches the kind switch and
// reads "External camera not supported".
std::string statusText(const ProtectionStatusInputs& inputs, const Facts& facts, State state, Diagnostic diagnostic) {
    if (inputs.isBusy) return inputs.setupState == ProtectionSetupState::preparing ? "Setting up..." : "Working...";
    if (facts.held && facts.muted) return "Camera on, mic muted";
    if (facts.held && facts.selectedBuiltIn) return "Camera on \u00B7 " + facts.selectedBuiltIn->localizedName;
    if (facts.muted) return "Mic muted";
    if (state == State::recoveryNeeded) return "Recovery needed";
    if (state == State::degraded)
        return diagnostic == Diagnostic::unauthorizedAppCopy ? "Unauthorized copy" : "Needs repair";
    if (facts.cameras == 0) return "No camera detected";
    // With a built-in camera selected, every state other than setupNeeded that reaches this point
    // reads "Off".
    if (facts.selectedBuiltIn) return state == State::setupNeeded ? "Setup needed" : "Off";
    if (facts.selected) {
        switch (facts.selected->kind) {
            case CameraKind::externalUSB: return "External camera not supported";
            case CameraKind::continuity: return "Continuity Camera not supported";
            case CameraKind::unknown: return "Unsupported camera path";
            case CameraKind::builtIn: break;  // handled above
        }
    }
    // Reached when cameras exist but none is selected, because a selected built-in always returns
    // above.
    return "This release supports built-in Mac camera only";
}

}  // namespace

// Returns the selected camera only if it is built in, so callers can treat has_value() as "a
// supported camera is selected".
std::optional<CameraInfo> selectedBuiltInCamera(const DetectionResult& result) {
    auto camera = CameraDetectionEngine::selectedCamera(result);
    if (camera && camera->kind == CameraKind::builtIn) return camera;
    return std::nullopt;
}

std::string unsupportedCameraText(const DetectionResult& result) {
    auto camera = CameraDetectionEngine::selectedCamera(result);
    // With nothing selected, the text depends only on whether any camera was detected at all.
    if (!camera) return result.cameras.empty() ? "No camera detected" : "Only the built-in Mac camera is supported.";
    switch (camera->kind) {
        // For a supported built-in camera this returns its display name rather than a warning.
        case CameraKind::builtIn: return camera->localizedName;
        case CameraKind::externalUSB: return "External USB camera detected. Not supported in this release.";
        case CameraKind::continuity: return "Continuity Camera detected. Not supported in this release.";
        case CameraKind::unknown: break;
    }
    return "Unsupported camera path. Only the built-in camera is supported.";
}

// The checks are ordered. Active protection wins over any install problem, and reachability then
// picks activeProtection or recoveryNeeded. A missing source binary means degraded even before
// setup is checked. For example, with the source present, the binary installed and the plist
// missing, the result is setupNeeded. assessedUnauthorized is not consulted here; it only shapes
// the diagnostic.
ProtectionPresentationState presentationState(const ProtectionStatusInputs& inputs) {
    const auto& install = inputs.installState;
    if (isProtecting(inputs.holdState)) return inputs.helperReachable ? State::activeProtection : State::recoveryNeeded;
    if (!install.sourceBinaryAvailable) return State::degraded;
    if (!install.binaryInstalled || !install.plistInstalled) return State::setupNeeded;
    if (install.launchdDisabled) return State::degraded;
    return inputs.helperReachable && !inputs.serviceOutdated ? State::ready : State::degraded;
}

// Runs the same install checks, in the same order, as presentationState but ignores hold state.
// The unauthorized assessment counts only once launchd reports the service loaded. Loaded,
// unauthorized and unreachable gives unauthorizedAppCopy; not loaded with the same flags gives
// helperUnavailable.
ProtectionServiceDiagnostic protectionServiceDiagnostic(const ProtectionStatusInputs& inputs) {
    const auto& install = inputs.installState;
    if (!install.sourceBinaryAvailable) return Diagnostic::appCopyIncomplete;
    if (!install.binaryInstalled || !install.plistInstalled) return Diagnostic::setupNeeded;
    if (install.launchdDisabled) return Diagnostic::launchdStopped;
    // Shared by both the loaded and not-loaded paths. Reachability is checked before staleness, so
    // an unreachable and outdated service reports helperUnavailable.
    const auto answering = [&] {
        if (!inputs.helperReachable) return Diagnostic::helperUnavailable;
        return inputs.serviceOutdated ? Diagnostic::updateRequired : Diagnostic::ready;
    };
    if (!install.launchdLoaded) return answering();
    if (inputs.assessedUnauthorized) return Diagnostic::unauthorizedAppCopy;
    return answering();
}

// Hold and mute take precedence over every state. For example, a hold during recoveryNeeded still
// shows the camera-privacy symbol. Without hold or mute, ready and activeProtection both end at
// the plain camera symbol.
std::string menuBarSymbolName(const ProtectionStatusInputs& inputs, const SymbolCatalog& catalog) {
    const bool held = isHolding(inputs.holdState);
    const bool muted = inputs.holdState.micMuted;
    if (held && muted) return symbolName(catalog, "lock.fill", "lock.shield.fill");
    if (held) return symbolName(catalog, "video.slash.fill", "camera.fill");
    if (muted) return symbolName(catalog, "mic.slash.fill", "mic.fill");
    const State state = presentationState(inputs);
    if (state == State::recoveryNeeded)
        return symbolName(catalog, "exclamationmark.octagon.fill", "exclamationmark.triangle.fill");
    if (state == State::degraded || state == State::setupNeeded)
        return symbolName(catalog, "exclamationmark.triangle.fill", "exclamationmark.triangle");
    return symbolName(catalog, "camera.fill", "video.fill");
}

MenuPrimaryAction menuPrimaryAction(ProtectionPresentationState state, bool cameraPrivacyOn) {
    // Any state other than ready or activeProtection offers repair. cameraPrivacyOn only chooses
    // between the two camera actions.
    if (state != State::ready && state != State::activeProtection) return MenuPrimaryAction::repairProtection;
    return cameraPrivacyOn ? MenuPrimaryAction::turnCameraPrivacyOff : MenuPrimaryAction::turnCameraPrivacyOn;
}

ProtectionStatusSnapshot makeProtectionStatusSnapshot(const ProtectionStatusInputs& inputs,
                                                      const SymbolCatalog& catalog) {
    // Facts, state and diagnostic are computed once here. Every branch below reads these copies,
    // so the texts stay consistent with each other.
    const Facts facts = factsOf(inputs);
    const State state = presentationState(inputs);
    const Diagnostic diagnostic = protectionServiceDiagnostic(inputs);
    const bool idle = !inputs.isBusy;
    const bool sourceAvailable = inputs.installState.sourceBinaryAvailable;
    auto symbol = [&](std::string_view preferred, std::string_view fallback) {
        return symbolName(catalog, preferred, fallback);
    };

    ProtectionStatusSnapshot s;
    s.presentationState = state;
    s.protectionServiceDiagnostic = diagnostic;

    // The switch covers all five states, and each case fills badge, title, detail, symbol and
    // primary action. In activeProtection, a missing hold is shown as microphone-only protection
    // with an unmute action.
    switch (state) {
        case State::setupNeeded:
            s.presentationBadgeText = "Setup Needed";
            s.presentationTitleText = "Set up protection to get started.";
            s.presentationDetailText = "Install the local service to control camera privacy and microphone mute.";
            s.presentationSymbolName = symbol("key.fill", "lock.fill");
            s.primaryAction = PrimaryControlAction::setUpOrRepair;
            break;
        case State::ready:
            s.presentationBadgeText = "Ready";
            s.presentationTitleText = "Camera privacy is off.";
            s.presentationDetailText = readyDetail(facts);
            s.presentationSymbolName = symbol("shield.slash.fill", "exclamationmark.shield.fill");
            s.primaryAction = PrimaryControlAction::enableCameraPrivacy;
            break;
        case State::degraded:
            s.presentationBadgeText = "Needs Repair";
            s.presentationTitleText = "Protection needs repair.";
            s.presentationDetailText = degradedDetail(diagnostic);
            s.presentationSymbolName = symbol("wrench.and.screwdriver.fill", "exclamationmark.triangle.fill");
            s.primaryAction = PrimaryControlAction::setUpOrRepair;
            break;
        case State::activeProtection:
            if (!facts.held) {
                s.presentationBadgeText = "Mic Muted";
                s.presentationTitleText = "Microphone is muted.";
                s.presentationDetailText = "Mic is muted. Camera privacy is available when you need it.";
                s.presentationSymbolName = symbol("mic.slash.fill", "mic.fill");
                s.primaryAction = PrimaryControlAction::unmuteMicrophone;
            } else {
                s.presentationBadgeText = "Protected";
                s.presentationSymbolName = symbol("checkmark.shield.fill", "lock.shield.fill");
                if (facts.muted) {
                    s.presentationTitleText = "Camera and mic are protected.";
                    s.presentationDetailText = "Camera privacy is on and mic is muted. Turn off to restore both.";
                    s.primaryAction = PrimaryControlAction::restoreAll;
                } else {
                    s.presentationTitleText = "Camera privacy is on.";
                    s.presentationDetailText = "Camera privacy is on. Turn off to restore access.";
                    s.primaryAction = PrimaryControlAction::disableCameraPrivacy;
                }
            }
            break;
        case State::recoveryNeeded:
            s.presentationBadgeText = "Recovery Needed";
            s.presentationTitleText = "Recovery needed.";
            s.presentationDetailText =
                "Protection may be active but control is lost. Repair Protection to regain control.";
            s.presentationSymbolName = symbol("exclamationmark.octagon.fill", "exclamationmark.triangle.fill");
            s.primaryAction = PrimaryControlAction::setUpOrRepair;
            break;
    }

    // The title depends only on whether both binary and plist are installed, not on the
    // diagnostic.
    s.protectionActionTitle = facts.installed ? "Repair Protection" : "Set Up Protection";
    // Not being installed takes precedence. The unauthorized wording appears only once the service
    // is installed.
    if (!facts.installed)
        s.protectionActionDetailText = "Install the local service. Administrator approval is required.";
    else if (diagnostic == Diagnostic::unauthorizedAppCopy)
        s.protectionActionDetailText = "This copy can't control the installed service. Use an authorized build.";
    else
        s.protectionActionDetailText = "Reinstall and reload the local service.";

    // One face per action; the primary action and the menu's main button share them.
    struct Face {
        std::string title, detail, symbol;
        bool enabled;
    };
    // Repair stays disabled while busy or when the source binary is missing, which is the
    // appCopyIncomplete case.
    const Face repair{s.protectionActionTitle, s.protectionActionDetailText,
                      symbol("wrench.and.screwdriver.fill", "exclamationmark.triangle.fill"), idle && sourceAvailable};
    const Face cameraOff{"Turn Camera Privacy Off", "Restore camera access.", symbol("video.fill", "camera.fill"),
                         idle};
    // Takes enabled as a parameter because the panel and the menu gate turning privacy on
    // differently. The panel needs cameras and a built-in selection; the menu uses
    // cameraQuickActionEnabled, which also needs a usable state.
    auto cameraOn = [&](bool enabled) {
        return Face{"Turn Camera Privacy On", cameraOnDetail(facts), symbol("video.slash.fill", "camera.fill"),
                    enabled};
    };

    Face primary;
    // The switch covers all five PrimaryControlAction cases, so primary is always filled in.
    switch (s.primaryAction) {
        case PrimaryControlAction::setUpOrRepair: primary = repair; break;
        case PrimaryControlAction::enableCameraPrivacy:
            primary = cameraOn(idle && facts.cameras > 0 && facts.selectedBuiltIn.has_value());
            break;
        case PrimaryControlAction::disableCameraPrivacy: primary = cameraOff; break;
        case PrimaryControlAction::unmuteMicrophone:
            primary = {"Turn Microphone Back On", "Restore microphone input.", symbol("mic.fill", "mic"), idle};
            break;
        case PrimaryControlAction::restoreAll:
            primary = {"Restore Camera and Mic", "Restore all camera and microphone access.",
                       symbol("arrow.counterclockwise.circle.fill", "arrow.uturn.backward.circle.fill"), idle};
            break;
    }
    s.primaryActionTitle = primary.title;
    s.primaryActionDetailText = primary.detail;
    s.primaryActionSymbolName = primary.symbol;
    s.primaryActionIsEnabled = primary.enabled;

    // Only ready and activeProtection let the quick actions start something new.
    const bool usable = state == State::ready || state == State::activeProtection;
    s.cameraQuickActionTitle = facts.held ? "Turn Camera Privacy Off" : "Turn Camera Privacy On";
    // Turning privacy off needs only idleness, so a hold can be released even in recoveryNeeded.
    // Turning it on also needs a selected built-in camera and a usable state. For example, ready,
    // idle and an external camera selected gives false.
    s.cameraQuickActionEnabled = facts.held ? idle : idle && facts.selectedBuiltIn.has_value() && usable;

    s.microphoneActionTitle = facts.muted ? "Turn Microphone Privacy Off" : "Turn Microphone Privacy On";
    s.microphoneActionDetailText = facts.muted ? "Restore microphone input." : "Mute the microphone.";
    // Enabled in usable states whether the microphone is muted or not, so the one toggle serves
    // both directions.
    s.microphoneQuickActionEnabled = idle && usable;

    // The hold flag decides which camera action the menu offers.
    s.menuPrimaryAction = menuPrimaryAction(state, facts.held);
    Face menu;
    switch (s.menuPrimaryAction) {
        case MenuPrimaryAction::turnCameraPrivacyOff: menu = cameraOff; break;
        // The menu's camera-on button is enabled exactly when the camera quick action is.
        case MenuPrimaryAction::turnCameraPrivacyOn: menu = cameraOn(s.cameraQuickActionEnabled); break;
        case MenuPrimaryAction::repairProtection: menu = repair; break;
    }
    s.menuPrimaryActionTitle = menu.title;
    s.menuPrimaryActionDetailText = menu.detail;
    s.menuPrimaryActionSymbolName = menu.symbol;
    s.menuPrimaryActionEnabled = menu.enabled;

    s.statusText = statusText(inputs, facts, state, diagnostic);
    // menuBarSymbolName derives the presentation state again from the same inputs, so it agrees
    // with state.
    s.statusSymbolName = menuBarSymbolName(inputs, catalog);
    s.isBusy = inputs.isBusy;
    s.isPrivacyEnabled = facts.held;
    s.isMicMuted = facts.muted;
    // True when either a camera hold or a microphone mute is active.
    s.isAnyProtectionEnabled = facts.held || facts.muted;
    s.helperSourceBinaryAvailable = sourceAvailable;
    s.helperBinaryInstalled = inputs.installState.binaryInstalled;
    s.helperPlistInstalled = inputs.installState.plistInstalled;
    return s;
}

}  // namespace velunor
