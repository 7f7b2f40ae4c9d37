/*
 * Decides, from launchd service states alone, which camera the daemon protects and which services
 * it must hold for it (every target here uses ControlMode::sigstop), and builds the allowlist that
 * requested and persisted targets are checked against. detect infers a built-in camera when any
 * system-domain primary camera daemon is listed, selects a camera, attaches notes, and resolves
 * targets by the selected camera's kind. The built-in resolver puts the primary daemons first at
 * priority 0, then the capture service and the UVC assistant. allowedTargetTemplates merges a
 * fixed table with primary daemon labels, and the two sanitize functions map client requests and
 * state-file entries onto it, taking label, domain, priority and control mode from the template.
 */
#include "system/camera_detection_engine.h"

#include <sys/types.h>

#include <algorithm>
#include <limits>
#include <set>

namespace velunor {
namespace {

const std::string kCaptureServiceLabel = "com.apple.cameracaptured";
const std::string kUVCAssistantLabel = "com.apple.cmio.uvcassistantextension";

// Built on first use and then shared. Each entry is keyed by domain plus label, so a label can
// appear once per domain.
const std::vector<CameraDetectionEngine::TargetTemplate>& fixedTemplates() {
    using D = ServiceDomain;
    static const std::vector<CameraDetectionEngine::TargetTemplate> templates = {
        {"com.apple.cameracaptured", D::system, 1, ControlMode::sigstop},
        {"com.apple.cmio.uvcassistantextension", D::system, 2, ControlMode::sigstop},
        {"com.apple.cmio.videodriverkithostextension", D::system, 0, ControlMode::sigstop},
        {"com.apple.cmio.VDCAssistant", D::system, 1, ControlMode::sigstop},
        {"com.apple.cmio.ContinuityCaptureAgent", D::gui, 0, ControlMode::sigstop},
        {"com.apple.ptpcamerad", D::gui, 1, ControlMode::sigstop},
    };
    return templates;
}

// Shared key format for the allowlist and both sanitizers: toString(domain), then a colon, then
// the label.
std::string targetKey(ServiceDomain domain, const std::string& label) { return toString(domain) + ":" + label; }

const LaunchdServiceState* firstStateWithLabel(const std::vector<LaunchdServiceState>& states,
                                               const std::string& label) {
    // When a label is present in several domains, the result is whichever state comes first in
    // `states`.
    auto it = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.label == label; });
    return it == states.end() ? nullptr : &*it;
}

// For each label in order, the first state with it (any domain) becomes a target whose priority
// is the label's position; labels without a state are skipped.
std::vector<TargetService> targetsForLabels(const std::vector<LaunchdServiceState>& states,
                                            const std::vector<std::string>& labels) {
    std::vector<TargetService> targets;
    // Priority is the label's index even when earlier labels were skipped. For example, if
    // externalCameraTargets finds only cameracaptured listed, that one target gets priority 2.
    for (size_t position = 0; position < labels.size(); ++position)
        if (const auto* state = firstStateWithLabel(states, labels[position]))
            targets.push_back(
                {state->label, state->domain, static_cast<int64_t>(position), state->pid, ControlMode::sigstop});
    return targets;
}

}  // namespace

bool CameraDetectionEngine::isPrimaryCameraDaemonState(const LaunchdServiceState& state) {
    return state.domain == ServiceDomain::system && isPrimaryCameraDaemonLabel(state.label);
}

bool CameraDetectionEngine::isCameraCaptureServiceRunning(const std::vector<LaunchdServiceState>& states) {
    // Only the system-domain capture service counts, and it counts as running only while it has a
    // pid. This decides whether the inferred camera is reported as in use.
    return std::any_of(states.begin(), states.end(), [](const auto& s) {
        return s.domain == ServiceDomain::system && s.label == kCaptureServiceLabel && s.pid.has_value();
    });
}

// This is the one camera the engine ever reports. Its fixed id is what detect stores as
// selectedCameraID and what selectedCamera later looks up.
CameraInfo CameraDetectionEngine::builtInCamera(bool inUseByAnotherApplication) {
    CameraInfo camera;
    camera.id = "builtin-fallback";
    camera.localizedName = "Built-in Camera";
    camera.modelID = "builtin";
    camera.uniqueID = "builtin-fallback";
    camera.transportType = "built-in";
    camera.isConnected = true;
    camera.isSuspended = false;
    camera.isInUseByAnotherApplication = inUseByAnotherApplication;
    camera.kind = CameraKind::builtIn;
    camera.isExperimental = false;
    return camera;
}

// Preference order is the first built-in camera, then the first camera another application is
// using, then the first in the list. Nothing is returned only for an empty list.
std::optional<CameraInfo> CameraDetectionEngine::selectPreferredCamera(const std::vector<CameraInfo>& cameras) {
    for (const auto& camera : cameras)
        if (camera.kind == CameraKind::builtIn) return camera;
    for (const auto& camera : cameras)
        if (camera.isInUseByAnotherApplication) return camera;
    if (!cameras.empty()) return cameras.front();
    return std::nullopt;
}

std::vector<std::string> CameraDetectionEngine::detectionNotes(const std::vector<CameraInfo>& cameras,
                                                               const std::optional<CameraInfo>& selected,
                                                               bool allowNonBuiltIn) {
    std::vector<std::string> notes;
    // Both notes are added independently: an empty list gives the no-camera note, and a selected
    // non-built-in camera gives the built-in-only note unless non-built-in cameras are allowed.
    if (cameras.empty()) notes.emplace_back(noCameraNote);
    if (selected && selected->kind != CameraKind::builtIn && !allowNonBuiltIn) notes.emplace_back(builtInOnlyNote);
    return notes;
}

DetectionResult CameraDetectionEngine::detect(bool allowNonBuiltIn, const LaunchctlInspector& inspector) {
    return detect(allowNonBuiltIn, inspector.inspectServiceStates());
}

// `states` is taken by value so it can be moved into the result after every target list has been
// built from it.
DetectionResult CameraDetectionEngine::detect(bool allowNonBuiltIn, std::vector<LaunchdServiceState> states) {
    DetectionResult result;
    // The camera counts as present when any system-domain primary daemon state is listed, whether
    // it is running or not.
    if (std::any_of(states.begin(), states.end(), isPrimaryCameraDaemonState))
        result.cameras.push_back(builtInCamera(isCameraCaptureServiceRunning(states)));
    const auto selected = selectPreferredCamera(result.cameras);
    result.notes = detectionNotes(result.cameras, selected, allowNonBuiltIn);
    if (selected) {
        result.selectedCameraID = selected->id;
        switch (selected->kind) {
            case CameraKind::builtIn: result.resolvedTargets = builtInTargets(states); break;
            case CameraKind::continuity:
                // Non-built-in kinds resolve targets only when allowed. Otherwise the camera stays
                // selected, resolvedTargets stays empty, and the note explains why.
                if (allowNonBuiltIn) result.resolvedTargets = continuityCameraTargets(states);
                break;
            case CameraKind::externalUSB:
            case CameraKind::unknown:
                if (allowNonBuiltIn) result.resolvedTargets = externalCameraTargets(states);
                break;
        }
    }
    // This move must come last, because every resolver above reads `states`.
    result.serviceStates = std::move(states);
    return result;
}

std::vector<TargetService> CameraDetectionEngine::builtInTargets(const std::vector<LaunchdServiceState>& states) {
    std::vector<LaunchdServiceState> primaries;
    std::copy_if(states.begin(), states.end(), std::back_inserter(primaries), isPrimaryCameraDaemonState);
    // If any primary daemon is running, the stopped ones are dropped. If none is running, all are
    // kept without pids.
    if (std::any_of(primaries.begin(), primaries.end(), [](const auto& s) { return s.pid.has_value(); }))
        std::erase_if(primaries, [](const auto& s) { return !s.pid.has_value(); });
    // Running entries come first, then higher pids, then labels in order. For example, pids 300
    // and 120 put 300 ahead, and two stopped daemons are ordered by label.
    std::stable_sort(primaries.begin(), primaries.end(), [](const auto& a, const auto& b) {
        if (a.pid.has_value() != b.pid.has_value()) return a.pid.has_value();
        if (a.pid && b.pid && *a.pid != *b.pid) return *a.pid > *b.pid;
        return a.label < b.label;
    });

    std::vector<TargetService> targets;
    for (const auto& state : primaries)
        targets.push_back({state.label, state.domain, 0, state.pid, ControlMode::sigstop});
    int64_t priority = 1;
    // The capture service gets priority 1 and the UVC assistant priority 2. The counter advances
    // even when a label is absent, so the assistant always keeps 2.
    for (const auto* label : {&kCaptureServiceLabel, &kUVCAssistantLabel}) {
        if (const auto* state = firstStateWithLabel(states, *label))
            targets.push_back({state->label, state->domain, priority, state->pid, ControlMode::sigstop});
        ++priority;
    }
    return targets;
}

std::vector<TargetService> CameraDetectionEngine::externalCameraTargets(
    const std::vector<LaunchdServiceState>& states) {
    static const std::vector<std::string> labels = {"com.apple.cmio.videodriverkithostextension",
                                                    "com.apple.cmio.VDCAssistant", "com.apple.cameracaptured"};
    return targetsForLabels(states, labels);
}

std::vector<TargetService> CameraDetectionEngine::continuityCameraTargets(
    const std::vector<LaunchdServiceState>& states) {
    static const std::vector<std::string> labels = {"com.apple.cmio.ContinuityCaptureAgent", "com.apple.ptpcamerad",
                                                    "com.apple.cameracaptured"};
    return targetsForLabels(states, labels);
}

std::map<std::string, CameraDetectionEngine::TargetTemplate> CameraDetectionEngine::allowedTargetTemplates(
    const std::vector<std::string>& seeds) {
    std::map<std::string, TargetTemplate> allowed;
    // Fixed entries go in first, so a primary label added below replaces any fixed entry with the
    // same key and takes priority 0.
    for (const auto& t : fixedTemplates()) allowed.insert_or_assign(targetKey(t.domain, t.label), t);
    // Launchd's own list of primary daemons is not consulted: the callers seed every primary
    // label they check, so it could not change any answer, and it would cost a launchctl run.
    auto addPrimaries = [&](const std::vector<std::string>& labels) {
        for (const auto& label : labels)
            if (isPrimaryCameraDaemonLabel(label))
                allowed.insert_or_assign(targetKey(ServiceDomain::system, label),
                                         TargetTemplate{label, ServiceDomain::system, 0, ControlMode::sigstop});
    };
    // A label from the known list or the seeds is added only if it passes
    // isPrimaryCameraDaemonLabel. A seed that fails the check adds nothing to the allowlist.
    addPrimaries(knownSystemCameraLabels());
    addPrimaries(seeds);
    return allowed;
}

std::vector<TargetService> CameraDetectionEngine::sanitizeRequestedTargets(
    const std::vector<TargetService>& requested, const std::vector<LaunchdServiceState>& serviceStates) {
    // Seeds are the requested system-domain primaries, so each such label gets its system template
    // even when the known list lacks it.
    std::vector<std::string> seeds;
    for (const auto& target : requested)
        if (target.domain == ServiceDomain::system && isPrimaryCameraDaemonLabel(target.label))
            seeds.push_back(target.label);
    const auto allowed = allowedTargetTemplates(seeds);

    std::map<std::string, const LaunchdServiceState*> liveByKey;
    for (const auto& state : serviceStates) liveByKey.emplace(state.id(), &state);  // first one wins

    std::vector<TargetService> sanitized;
    std::set<std::string> emitted;
    for (const auto& target : requested) {
        const auto key = target.id();
        const auto templateIt = allowed.find(key);
        // Unknown keys are skipped. A repeated key is skipped after its first allowed occurrence,
        // because the emitted insert only runs once the key is found.
        if (templateIt == allowed.end() || !emitted.insert(key).second) continue;
        const auto& t = templateIt->second;
        const auto live = liveByKey.find(key);
        // Priority and control mode come from the template, never from the request. The pid comes
        // only from the live state and is none when the service is not listed.
        sanitized.push_back(
            {t.label, t.domain, t.priority, live == liveByKey.end() ? std::nullopt : live->second->pid, t.controlMode});
    }
    return sanitized;
}

std::vector<HeldTarget> CameraDetectionEngine::sanitizePersistedHeldTargets(const std::vector<HeldTarget>& held) {
    std::vector<std::string> seeds;
    for (const auto& target : held)
        if (target.domain == ServiceDomain::system && isPrimaryCameraDaemonLabel(target.label))
            seeds.push_back(target.label);
    const auto allowed = allowedTargetTemplates(seeds);

    std::vector<HeldTarget> sanitized;
    std::set<std::string> emitted;
    for (const auto& target : held) {
        const auto key = targetKey(target.domain, target.label);
        const auto templateIt = allowed.find(key);
        if (templateIt == allowed.end()) continue;
        const auto& t = templateIt->second;
        // The control-mode check runs before the repeat check. This way a mismatched entry does
        // not block a later entry with the same key and the matching mode.
        if (target.controlMode != t.controlMode) continue;
        if (!emitted.insert(key).second) continue;
        // Beyond pid_t a value would reach kill() truncated, as some other process's pid.
        HeldTarget kept{t.label, t.domain, std::nullopt, t.controlMode};
        // A pid outside 1 to the maximum pid_t is dropped, and so is the process identity recorded
        // with it.
        if (target.pid && *target.pid >= 1 && *target.pid <= std::numeric_limits<pid_t>::max()) {
            kept.pid = target.pid;
            // What tells the recorded process from another that took its pid since: without it no
            // recorded pid is ever resumed.
            kept.process = target.process;
        }
        sanitized.push_back(std::move(kept));
    }
    return sanitized;
}

// This is a linear search by id. It returns nothing when no id was selected or no camera carries
// it.
std::optional<CameraInfo> CameraDetectionEngine::selectedCamera(const DetectionResult& result) {
    if (!result.selectedCameraID) return std::nullopt;
    for (const auto& camera : result.cameras)
        if (camera.id == *result.selectedCameraID) return camera;
    return std::nullopt;
}

// Entries are keyed by label alone, so the same label in the system and gui domains yields a
// single entry.
std::map<std::string, int64_t> CameraDetectionEngine::makeCorrelationSnapshot(
    const std::vector<LaunchdServiceState>& states) {
    std::map<std::string, int64_t> snapshot;
    for (const auto& state : states)
        if (state.pid) snapshot.emplace(state.label, *state.pid);
    return snapshot;
}

}  // namespace velunor
