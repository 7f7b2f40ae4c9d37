// What the menu panel shows of one protection status, worked out once where the presenter takes the
// status, so the panel's widgets only copy it.
#pragma once

#include <string>

#include "app/model/protection_types.h"

namespace velunor {

// The state card and each tile: its texts, its symbol, whether what it stands for is on (drawn in
// the good tint, else the critical one) and whether its action can run.
struct MenuPanelCard {
    std::string title;
    std::string detail;
    std::string symbolName;
    bool isOn = false;
    bool enabled = true;

    bool operator==(const MenuPanelCard&) const = default;
};

struct MenuPanelPresentation {
    MenuPanelCard state;
    MenuPanelCard camera;
    MenuPanelCard microphone;
    // Refresh and restore: their actions wait while the model works.
    bool actionsEnabled = true;
    // Something is on, or the service needs recovery or repair.
    bool showsRestoreButton = false;
    // The service needs setting up, repair or recovery.
    bool showsRecoveryNotice = false;
    ProtectionEvidenceTone recoveryNoticeTone = ProtectionEvidenceTone::warning;

    bool operator==(const MenuPanelPresentation&) const = default;
};

MenuPanelPresentation menuPanelPresentation(const ProtectionStatusSnapshot& status);

}  // namespace velunor
