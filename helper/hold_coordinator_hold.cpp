// Hold requests. Target resolution (allowlist sanitizing, built-in fallback, merge) and the two hold
// strategies belong here; until they are in, every request is answered as one that resolved no
// target, which holds nothing and leaves the system as it was.
#include "helper/helper_log.h"
#include "helper/hold_coordinator.h"

namespace velunor {

OperationResult HoldCoordinator::holdOnQueue(const HoldRequest& request) {
    (void)request;
    restorePreviousHoldForReplacement();
    helperLog("hold request had no resolved targets");
    return failHold("No daemon targets were resolved.");
}

}  // namespace velunor
