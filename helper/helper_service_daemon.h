// The daemon's object graph, built in this one place: the real controller, state file, launchd
// inspection and camera detection behind the coordinator and the service.
#pragma once

#include <memory>

#include "helper/helper_service.h"
#include "helper/helper_service_controller.h"
#include "helper/hold_coordinator.h"

namespace velunor {

// The controller of the camera daemons and microphones, over the system's launchd and audio.
std::shared_ptr<HelperServiceController> makeDaemonController();

// The coordinator's collaborators for this process's configuration.
HoldCoordinatorCollaborators makeDaemonCoordinatorCollaborators(const HelperConfigurationValues& configuration);

// The service's options: this process's configuration and bundle version, and a coordinator with
// the daemon's collaborators, signal sources and enforcement timer.
HelperServiceOptions makeDaemonServiceOptions();

// What the "emergency-restore" verb works with.
EmergencyRestoreCollaborators makeDaemonEmergencyRestoreCollaborators();

}  // namespace velunor
