/*
 * Builds the daemon's real objects in one place: a controller with default seams, the
 * coordinator's collaborators (file-backed hold state, launchd inspection, camera detection), the
 * service options and the emergency-restore collaborators. The service options carry a factory,
 * not a coordinator, so the coordinator and its collaborators are only built when makeCoordinator
 * is called.
 */
#include "helper/helper_service_daemon.h"

#include "system/camera_detection_engine.h"
#include "helper/hold_state_persistence.h"
#include "system/launchctl_inspector.h"
#include "platform/build_identity.h"
#include "platform/bundle_info.h"

namespace velunor {

namespace {

// The coordinator and the emergency restore both use this detector, so both detect with the same
// argument.
DetectionResult detectEveryCamera() { return CameraDetectionEngine::detect(true); }

}  // namespace

std::shared_ptr<HelperServiceController> makeDaemonController() {
    // Empty seams: the controller fills each with its system default.
    return std::make_shared<HelperServiceController>(HelperServiceControllerSeams{});
}

HoldCoordinatorCollaborators makeDaemonCoordinatorCollaborators(const HelperConfigurationValues& configuration) {
    HoldCoordinatorCollaborators collaborators;
    collaborators.controller = makeDaemonController();
    collaborators.persistence = std::make_shared<FileHoldStatePersistence>(configuration.holdStateURL());
    collaborators.detectTargets = detectEveryCamera;
    // Asks the shared inspector anew on every call rather than keeping one answer.
    collaborators.serviceStates = [] { return LaunchctlInspector::shared().inspectServiceStates(); };
    collaborators.sanitizePersistedHeldTargets = &CameraDetectionEngine::sanitizePersistedHeldTargets;
    collaborators.sanitizeRequestedTargets = &CameraDetectionEngine::sanitizeRequestedTargets;
    collaborators.builtInTargets = &CameraDetectionEngine::builtInTargets;
    return collaborators;
}

HelperServiceOptions makeDaemonServiceOptions() {
    HelperServiceOptions options;
    options.configuration = HelperConfiguration::current();
    options.bundleVersion = platform::mainBundleInfo().string("CFBundleVersion");
    // From the loaded image, before the listener starts: the program that answers, whatever has since
    // been renamed over its file.
    options.programBuildID = platform::ownProgramBuildID();
    // The configuration is copied into the factory, so the factory does not depend on options
    // staying alive.
    options.makeCoordinator = [configuration = options.configuration] {
        return HoldCoordinator::create(makeDaemonCoordinatorCollaborators(configuration));
    };
    return options;
}

EmergencyRestoreCollaborators makeDaemonEmergencyRestoreCollaborators() {
    EmergencyRestoreCollaborators collaborators;
    collaborators.stateFile = HelperConfiguration::holdStateURL();
    collaborators.controller = makeDaemonController();
    collaborators.detectTargets = detectEveryCamera;
    collaborators.sanitizePersistedHeldTargets = &CameraDetectionEngine::sanitizePersistedHeldTargets;
    return collaborators;
}

}  // namespace velunor
