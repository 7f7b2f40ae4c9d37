// The model's fields gathered for the status and trust derivations.
#include "app/model/engine/velunor_model.h"
#include "app/model/trust_snapshot.h"

namespace velunor {

// Each call builds a fresh copy of the inputs from the current fields. A cached assessment whose
// mode is falsy counts as unauthorized; with no cached assessment, nothing counts as unauthorized.
// serviceOutdated is the negation of serviceIsThisBundles().
ProtectionStatusInputs VelunorModel::statusInputs() const {
    ProtectionStatusInputs inputs;
    inputs.holdState = holdState_;
    inputs.helperReachable = helperStatus_.reachable;
    inputs.installState = helperInstallState_;
    inputs.assessedUnauthorized = cachedAuthorizationAssessment_ && !cachedAuthorizationAssessment_->mode;
    inputs.serviceOutdated = !serviceIsThisBundles();
    inputs.isBusy = isBusy_;
    inputs.setupState = setupState_;
    inputs.detectionResult = detectionResult_;
    return inputs;
}

ProtectionPresentationState VelunorModel::presentationState() const {
    // The velunor:: qualification matters here. Inside the member, an unqualified
    // presentationState would find the member itself and recurse forever. The same holds for the
    // three forwarders below.
    return velunor::presentationState(statusInputs());
}

ProtectionServiceDiagnostic VelunorModel::protectionServiceDiagnostic() const {
    return velunor::protectionServiceDiagnostic(statusInputs());
}

std::string VelunorModel::menuBarSymbolName() const {
    // Dereferences environment_.symbols, so the environment must carry a symbol catalog.
    return velunor::menuBarSymbolName(statusInputs(), *environment_.symbols);
}

ProtectionStatusSnapshot VelunorModel::makeProtectionStatusSnapshot() const {
    return velunor::makeProtectionStatusSnapshot(statusInputs(), *environment_.symbols);
}

ProtectionTrustSnapshot VelunorModel::makeTrustSnapshot() const {
    ProtectionTrustInputs inputs;
    inputs.presentationState = presentationState();
    // This value is read from the published protectionStatus_, not recomputed, so it lags until a
    // snapshot is published. presentationState above, by contrast, is derived live.
    inputs.diagnostic = protectionStatus_.protectionServiceDiagnostic;  // of the snapshot just published
    inputs.installState = helperInstallState_;
    inputs.helperReachable = helperStatus_.reachable;
    inputs.lastSuccessfulHelperContactAt = lastSuccessfulHelperContactAt_;
    inputs.holdState = holdState_;
    inputs.detectionResult = detectionResult_;
    inputs.now = environment_.currentDate();
    return velunor::makeTrustSnapshot(inputs, *environment_.symbols);
}

}  // namespace velunor
