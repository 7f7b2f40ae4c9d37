/*
 * Turns one protection status snapshot into the menu panel's cards and flags, as a pure function
 * of the snapshot. The presenter calls it again whenever the status it holds changes.
 */
#include "app/shell/menu_panel_presentation.h"

namespace velunor {

MenuPanelPresentation menuPanelPresentation(const ProtectionStatusSnapshot& status) {
    const auto state = status.presentationState;
    const bool needsRecovery = state == ProtectionPresentationState::recoveryNeeded;
    const bool degraded = state == ProtectionPresentationState::degraded;
    // The restore button shows for any enabled protection, recoveryNeeded or degraded. The notice
    // also shows for setupNeeded. Only recoveryNeeded makes the notice critical, so degraded and
    // setupNeeded notices use the warning tone. A busy status disables the refresh and restore
    // actions.
    return {
        .state = {.title = status.presentationTitleText,
                  .detail = status.presentationDetailText,
                  .symbolName = status.presentationSymbolName,
                  .isOn = status.isAnyProtectionEnabled},
        .camera = {.title = status.menuPrimaryActionTitle,
                   .detail = status.menuPrimaryActionDetailText,
                   .symbolName = status.menuPrimaryActionSymbolName,
                   .isOn = status.isPrivacyEnabled,
                   .enabled = status.menuPrimaryActionEnabled},
        // Muted shows the plain microphone, not muted the slashed one.
        .microphone = {.title = status.microphoneActionTitle,
                       .detail = status.microphoneActionDetailText,
                       .symbolName = status.isMicMuted ? "mic.fill" : "mic.slash.fill",
                       .isOn = status.isMicMuted,
                       .enabled = status.microphoneQuickActionEnabled},
        .actionsEnabled = !status.isBusy,
        .showsRestoreButton = status.isAnyProtectionEnabled || needsRecovery || degraded,
        .showsRecoveryNotice = needsRecovery || degraded || state == ProtectionPresentationState::setupNeeded,
        .recoveryNoticeTone = needsRecovery ? ProtectionEvidenceTone::critical : ProtectionEvidenceTone::warning,
    };
}

}  // namespace velunor
