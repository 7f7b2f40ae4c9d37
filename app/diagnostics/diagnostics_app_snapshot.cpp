/*
 * Copies the model's protection status, helper install and helper status, hold state, setup state
 * and detection result into a DiagnosticsAppSnapshot. Enumerations become text through toString,
 * and each held target becomes one string, so the export holds plain fields.
 */
#include "app/diagnostics/diagnostics_app_snapshot.h"

#include <string>

#include "app/model/engine/velunor_model.h"

namespace velunor {

// Each accessor is read once, at call time. The references taken below are used only until their
// fields are assigned into the snapshot.
DiagnosticsAppSnapshot makeDiagnosticsAppSnapshot(const VelunorModel& model) {
    const auto& status = model.protectionStatus();
    const auto& install = model.helperInstallState();
    const auto& helper = model.helperStatus();
    const auto& hold = model.holdState();

    DiagnosticsAppSnapshot snapshot;
    snapshot.protectionPresentationState = toString(status.presentationState);
    snapshot.protectionServiceDiagnostic = toString(status.protectionServiceDiagnostic);
    snapshot.helperInstalled = install.binaryInstalled;
    snapshot.helperCurrent = install.binaryCurrent;
    snapshot.helperSourceBinaryAvailable = install.sourceBinaryAvailable;
    snapshot.helperPlistInstalled = install.plistInstalled;
    snapshot.launchdLoaded = install.launchdLoaded;
    snapshot.launchdDisabled = install.launchdDisabled;
    snapshot.helperReachable = helper.reachable;
    snapshot.helperReportedVersion = helper.blessedVersion;
    snapshot.holdMode = hold.mode;
    // Each held target becomes "domain:label:pid". A target without a pid ends in "none", and one
    // with pid 42 ends in ":42".
    for (const auto& target : hold.heldTargets)
        snapshot.heldTargets.push_back(toString(target.domain) + ":" + target.label + ":" +
                                       (target.pid ? std::to_string(*target.pid) : std::string("none")));
    snapshot.microphoneMuted = hold.micMuted;
    snapshot.setupState = toString(model.setupState());
    snapshot.lastSuccessfulHelperContactAt = model.lastSuccessfulHelperContactAt();
    snapshot.transientMessage = model.transientMessage();
    snapshot.detection = model.detectionResult();
    return snapshot;
}

}  // namespace velunor
