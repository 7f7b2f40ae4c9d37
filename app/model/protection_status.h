// Everything the interface shows about protection, derived from the model's fields. Pure functions:
// the model gathers its fields into ProtectionStatusInputs and publishes what comes out.
#pragma once

#include <optional>
#include <string>

#include "app/model/protection_types.h"
#include "app/model/symbol_catalog.h"
#include "shared/protocol_models.h"
#include "system/local_install_status.h"

namespace velunor {

struct ProtectionStatusInputs {
    HoldState holdState = HoldState::idle();
    bool helperReachable = false;  // helperStatus.reachable
    LocalHelperInstallStatus installState;
    // The cached authorization assessment is present and has no authorization mode.
    bool assessedUnauthorized = false;
    // The daemon is not this bundle's: it answers from another program than the one the bundle
    // carries, or launchd runs it by another job than the one the bundle installs.
    bool serviceOutdated = false;
    bool isBusy = false;
    ProtectionSetupState setupState = ProtectionSetupState::idle;
    DetectionResult detectionResult;
};

ProtectionPresentationState presentationState(const ProtectionStatusInputs& inputs);
ProtectionServiceDiagnostic protectionServiceDiagnostic(const ProtectionStatusInputs& inputs);
// Also the snapshot's statusSymbolName.
std::string menuBarSymbolName(const ProtectionStatusInputs& inputs, const SymbolCatalog& catalog);
// Camera privacy while protection is usable (ready or active), else the repair.
MenuPrimaryAction menuPrimaryAction(ProtectionPresentationState state, bool cameraPrivacyOn);
ProtectionStatusSnapshot makeProtectionStatusSnapshot(const ProtectionStatusInputs& inputs,
                                                      const SymbolCatalog& catalog);

// The selected camera when it is the built-in one.
std::optional<CameraInfo> selectedBuiltInCamera(const DetectionResult& result);
// Why the selected camera cannot be protected, or its name when it is the built-in one.
std::string unsupportedCameraText(const DetectionResult& result);

}  // namespace velunor
