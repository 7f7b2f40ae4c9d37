// How the model and the tool reach the daemon. Requests block the calling thread for at most
// their time limit, so callers run them off the main thread.
#pragma once

#include <optional>
#include <string>

#include "app/service/helper_client_error.h"
#include "shared/protocol_models.h"

namespace velunor {

class ProtectionServiceClient {
public:
    virtual ~ProtectionServiceClient() = default;

    virtual void startPresence() = 0;
    virtual void restartPresence() = 0;
    // Never fails: every failure is folded into the returned status.
    virtual HelperStatus status() = 0;

    // These throw HelperClientError; an answer with success false is returned, not thrown.
    virtual HoldState currentState() = 0;
    virtual OperationResult hold(const HoldRequest& request) = 0;
    virtual OperationResult release(const std::optional<std::string>& leaseID) = 0;
    virtual OperationResult restoreAll() = 0;
    virtual OperationResult muteMic() = 0;
    virtual OperationResult unmuteMic() = 0;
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
