// The evidence that protection is local and working, derived from the model's fields and the
// diagnostic of the status snapshot that was just published.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/date_texts.h"
#include "app/model/protection_types.h"
#include "app/model/symbol_catalog.h"
#include "shared/protocol_models.h"
#include "system/local_install_status.h"

namespace velunor {

struct ProtectionTrustInputs {
    ProtectionPresentationState presentationState = ProtectionPresentationState::setupNeeded;
    // protectionStatus.protectionServiceDiagnostic of the published status snapshot
    ProtectionServiceDiagnostic diagnostic = ProtectionServiceDiagnostic::setupNeeded;
    LocalHelperInstallStatus installState;
    bool helperReachable = false;
    std::optional<Date> lastSuccessfulHelperContactAt;
    HoldState holdState = HoldState::idle();
    DetectionResult detectionResult;
    Date now;  // for the relative "last verified" phrase
};

ProtectionTrustSnapshot makeTrustSnapshot(const ProtectionTrustInputs& inputs, const SymbolCatalog& catalog);

// The items as shown: an item that carries a time gets its texts ("5 min. ago", "Verified at ...").
std::vector<ProtectionEvidenceItem> shownEvidence(std::vector<ProtectionEvidenceItem> items,
                                                  const DateTextFormatter& dates);

std::string serviceStatusShortText(ProtectionServiceDiagnostic diagnostic);
std::string serviceDetailText(ProtectionServiceDiagnostic diagnostic);
ProtectionEvidenceTone serviceTone(ProtectionServiceDiagnostic diagnostic);
std::string recoveryText(ProtectionServiceDiagnostic diagnostic);

}  // namespace velunor
