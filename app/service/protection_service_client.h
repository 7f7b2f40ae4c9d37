// How the model and the tool reach the daemon. Requests block the calling thread for at most
// their time limit, so callers run them off the main thread.
#pragma once

#include <optional>
#include <string>

#include "app/service/helper_client_error.h"
#include "shared/protocol_models.h"
#include "system/client_authorization.h"

namespace velunor {

// What the model found out about the service once for the action or refresh under way. Every
// request of it reads this one answer, so launchd is not asked and this app copy not assessed again.
struct ServiceCheck {
    // launchd has the daemon's job loaded.
    bool launchdLoaded = false;
    // This copy's authorization against the daemon executable. None when none was assessed (there was
    // no daemon executable, or no check came before the request): the client then assesses it.
    std::optional<ClientAuthorizationAssessment> authorization;
};

class ProtectionServiceClient {
public:
    virtual ~ProtectionServiceClient() = default;

    virtual void startPresence() = 0;
    virtual void restartPresence() = 0;
    // Never fails: every failure is folded into the returned status. Whether the job is loaded and
    // whether this copy may connect come from `check`.
    virtual HelperStatus status(const ServiceCheck& check) = 0;

    // These throw HelperClientError; an answer with success false is returned, not thrown. A copy
    // that `check` finds unauthorized gets unauthorizedClient before anything connects.
    virtual HoldState currentState(const ServiceCheck& check) = 0;
    virtual OperationResult hold(const HoldRequest& request, const ServiceCheck& check) = 0;
    virtual OperationResult release(const std::optional<std::string>& leaseID, const ServiceCheck& check) = 0;
    virtual OperationResult restoreAll(const ServiceCheck& check) = 0;
    virtual OperationResult muteMic(const ServiceCheck& check) = 0;
    virtual OperationResult unmuteMic(const ServiceCheck& check) = 0;
};

// The two requests only the command-line tool sends, beside the common ones.
class ControlToolClient {
public:
    virtual ~ControlToolClient() = default;
    virtual DetectionResult detectTargets() = 0;
    virtual HoldState currentState() = 0;
    virtual OperationResult hold(const HoldRequest& request) = 0;
    virtual OperationResult renew(const std::string& leaseID) = 0;
    virtual OperationResult release(const std::optional<std::string>& leaseID) = 0;
    virtual OperationResult restoreAll() = 0;
    virtual OperationResult muteMic() = 0;
    virtual OperationResult unmuteMic() = 0;
};

}  // namespace velunor
