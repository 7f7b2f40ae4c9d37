// Hold requests: target resolution and the two hold strategies live in CameraHold; the coordinator
// lends it the controller and its hold frame.
#include "helper/camera_hold.h"
#include "helper/hold_coordinator.h"

namespace velunor {

// Builds a CameraHold whose steps call back into this coordinator or its collaborators, and
// returns whatever its hold yields for the request.
OperationResult HoldCoordinator::holdOnQueue(const HoldRequest& request) {
    // The controller is dereferenced without a check, so collaborators_ must carry one; the other
    // collaborators may be absent and get fallbacks below.
    auto& c = collaborators_;
    // Absent collaborators are replaced by the system monotonic clock, an empty list of service
    // states, and target lookups that return empty lists.
    CameraHoldEnvironment environment{
        .controller = *c.controller,
        .clock = c.holdWaitClock ? *c.holdWaitClock : platform::systemMonotonicClock(),
        .serviceStates = c.serviceStates ? c.serviceStates : [] { return std::vector<LaunchdServiceState>{}; },
        .sanitizeRequestedTargets =
            c.sanitizeRequestedTargets
                ? c.sanitizeRequestedTargets
                : [](const std::vector<TargetService>&,
                     const std::vector<LaunchdServiceState>&) { return std::vector<TargetService>{}; },
        .builtInTargets = c.builtInTargets
                              ? c.builtInTargets
                              : [](const std::vector<LaunchdServiceState>&) { return std::vector<TargetService>{}; },
        .restorePreviousHold = [this] { restorePreviousHoldForReplacement(); },
        .recordIntent = [this](const std::vector<TargetService>& targets,
                               const std::string& cameraID) { return recordHoldIntent(targets, cameraID); },
        .failHold = [this](const std::string& message) { return failHold(message); },
        .commitHold = [this](const std::vector<HeldTarget>& held, const std::string& cameraID,
                             const std::vector<HeldTarget>& resume) { return commitHold(held, cameraID, resume); },
        .messageForError = &HoldCoordinator::messageForError,
        .dedupeTargets = &HoldCoordinator::dedupeTargets,
    };
    // The lambdas capture this; the CameraHold is a temporary that ends with this statement, so
    // they never outlive the coordinator.
    return CameraHold(std::move(environment)).hold(request);
}

}  // namespace velunor
