// Small builders for the model's inputs, shared by the model tests.
#pragma once

#include <string>

#include "app/service/installer_types.h"
#include "shared/protocol_models.h"

namespace velunor::testing_fixtures {

// Every camera built here is marked connected, so tests needing a disconnected one must change
// isConnected themselves.
inline CameraInfo camera(std::string id, std::string name, CameraKind kind) {
    CameraInfo info;
    info.id = std::move(id);
    info.localizedName = std::move(name);
    info.kind = kind;
    info.isConnected = true;
    return info;
}

// A default DetectionResult, which holds no cameras and no selection.
inline DetectionResult noCamera() { return {}; }

// One camera of the given kind, selected.
inline DetectionResult selectedCamera(CameraKind kind, std::string name = "FaceTime HD Camera") {
    // The same "cam-1" id is used for the camera and the selection, so the selection always refers
    // to the camera just added.
    DetectionResult result;
    result.cameras.push_back(camera("cam-1", std::move(name), kind));
    result.selectedCameraID = "cam-1";
    return result;
}

// Cameras present, none selected.
inline DetectionResult unselectedCamera() {
    DetectionResult result;
    result.cameras.push_back(camera("cam-1", "FaceTime HD Camera", CameraKind::builtIn));
    return result;
}

// Mode comes from the inputs: any target gives "holding", otherwise muted gives "mic_muted", else
// "idle". For example, hold(2, false) holds targets suffixed .0 and .1 with numbers 1000 and 1001.
inline HoldState hold(int targets, bool muted) {
    HoldState state;
    state.mode = targets > 0 ? "holding" : (muted ? "mic_muted" : "idle");
    for (int index = 0; index < targets; ++index)
        state.heldTargets.push_back(HeldTarget{"com.apple.appleh13camerad." + std::to_string(index),
                                               ServiceDomain::system, 1000 + index, ControlMode::sigstop});
    state.micMuted = muted;
    // A lease ID is set only when something is held or muted; an idle state keeps it default.
    if (targets > 0 || muted) state.leaseID = "6B0C2A7E-7A8B-4C45-9C1F-1E2D3C4B5A69";
    return state;
}

inline LocalHelperInstallStatus installed(bool sourceAvailable = true) {
    // Positional initialisation follows the struct's field order; only the fifth field comes from
    // the parameter.
    return {true, true, true, false, sourceAvailable, true};
}
// Designated initialisation leaves every field but sourceBinaryAvailable at its default.
inline LocalHelperInstallStatus notInstalled() { return {.sourceBinaryAvailable = true}; }

}  // namespace velunor::testing_fixtures
