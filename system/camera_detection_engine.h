#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "system/launchctl_inspector.h"
#include "shared/protocol_models.h"

namespace velunor {

// Which camera is protected and which launchd services must be stopped for it, and the daemon's
// allowlist of what it will ever signal. Stateless; it looks only at launchd service states and
// never at camera hardware: the built-in camera is inferred from the primary camera daemons.
class CameraDetectionEngine {
public:
    static constexpr const char* noCameraNote = "No camera detected.";
    static constexpr const char* builtInOnlyNote = "Only built-in Mac camera is supported in this version.";

    // Inspects launchd (through `inspector`) and resolves the targets for the selected camera.
    static DetectionResult detect(bool allowNonBuiltIn,
                                  const LaunchctlInspector& inspector = LaunchctlInspector::shared());
    // The same decision over service states already at hand.
    static DetectionResult detect(bool allowNonBuiltIn, std::vector<LaunchdServiceState> states);

    static bool isPrimaryCameraDaemonState(const LaunchdServiceState& state);
    static bool isCameraCaptureServiceRunning(const std::vector<LaunchdServiceState>& states);
    static CameraInfo builtInCamera(bool inUseByAnotherApplication);
    static std::optional<CameraInfo> selectPreferredCamera(const std::vector<CameraInfo>& cameras);
    static std::vector<std::string> detectionNotes(const std::vector<CameraInfo>& cameras,
                                                   const std::optional<CameraInfo>& selected, bool allowNonBuiltIn);

    static std::vector<TargetService> builtInTargets(const std::vector<LaunchdServiceState>& states);
    static std::vector<TargetService> externalCameraTargets(const std::vector<LaunchdServiceState>& states);
    static std::vector<TargetService> continuityCameraTargets(const std::vector<LaunchdServiceState>& states);

    // Allowlist: a target key ("domain:label") is allowed when it names one of the fixed camera
    // services in its domain or is "system:" plus a primary camera daemon label. The template
    // gives priority and control mode; the client's own values are never used.
    struct TargetTemplate {
        std::string label;
        ServiceDomain domain = ServiceDomain::system;
        int64_t priority = 0;
        ControlMode controlMode = ControlMode::sigstop;
    };
    static std::map<std::string, TargetTemplate> allowedTargetTemplates(const std::vector<std::string>& seeds);

    // Requested targets mapped onto the allowlist, with the live pid of each; unknown keys and
    // repeats are dropped.
    static std::vector<TargetService> sanitizeRequestedTargets(const std::vector<TargetService>& requested,
                                                               const std::vector<LaunchdServiceState>& serviceStates);
    // Targets read back from the state file, mapped onto the allowlist; unknown keys, a control mode
    // other than the template's and repeats are dropped; a pid below 1 becomes none. A kept pid keeps
    // the process identity recorded with it.
    static std::vector<HeldTarget> sanitizePersistedHeldTargets(const std::vector<HeldTarget>& held);

    // The camera of `result` whose id is its selectedCameraID.
    static std::optional<CameraInfo> selectedCamera(const DetectionResult& result);
    // Label -> pid of every state that has a pid (the first state of a repeated label wins).
    static std::map<std::string, int64_t> makeCorrelationSnapshot(const std::vector<LaunchdServiceState>& states);
};

}  // namespace velunor
